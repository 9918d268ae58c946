/*
 * Runs proxy checks on their own threads and hands the outcome back as signals. Each worker holds
 * references to the services and its own copy of the proxy or account, so run() touches no widget.
 * A result leaves run() as a QVariantMap and a failure as a message, with the catch blocks turning
 * exceptions into the latter.
 */
#include "app/proxy_test_worker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <exception>

#include "services/browser/proxy_gate.h"
#include "services/proxy_testing/proxy_test.h"
#include "support/error.h"

namespace chenglan {

ProxyTestWorker::ProxyTestWorker(ProxyTestService& service, ProxyEndpoint proxy, QObject* parent)
    : QThread(parent), service_(service), proxy_(std::move(proxy)) {}

void ProxyTestWorker::run() {
    try {
        const ProxyTestResult r = service_.test_proxy(proxy_);
        QVariantMap result;
        result.insert(QStringLiteral("public_ip"), r.public_ip);
        result.insert(QStringLiteral("exit_ip"), r.exit_ip);
        result.insert(QStringLiteral("latency_ms"), r.latency_ms);
        result.insert(QStringLiteral("creator_status"), r.creator_status);
        result.insert(QStringLiteral("country"), r.country);
        result.insert(QStringLiteral("region"), r.region);
        result.insert(QStringLiteral("city"), r.city);
        result.insert(QStringLiteral("expires_at"), r.expires_at);
        result.insert(QStringLiteral("checked_at"), r.checked_at);
        Q_EMIT succeeded(result);
    } catch (const Error& e) {
        Q_EMIT failed(e.message());
    } catch (const std::exception& e) {
        // Nothing may cross the thread boundary; an unexpected fault still reaches the operator.
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

ProxyAuthorizationTestWorker::ProxyAuthorizationTestWorker(ProxyTestService& service,
                                                           const AccountProxyGate& gate,
                                                           Account account, QObject* parent)
    : QThread(parent), service_(service), gate_(gate), account_(std::move(account)) {}

void ProxyAuthorizationTestWorker::run() {
    try {
        const std::optional<ProxyEndpoint> before = gate_.proxy_for(account_);
        // An empty optional becomes an Error, so the catch below reports it through failed like a
        // fault of the test itself.
        if (!before) throw Error(QStringLiteral("代理授权服务没有为该小红书账号返回代理IP。"));
        // The returned result is dropped: what gets reported is the proxy read again from the
        // gate, and a throw here skips that read.
        service_.test_proxy(*before);
        const std::optional<ProxyEndpoint> after = gate_.proxy_for(account_);
        if (!after) throw Error(QStringLiteral("代理检测完成后没有读取到保存结果。"));
        // The record goes through JSON text because to_json() yields the program's Json type,
        // while toVariantMap() belongs to Qt's QJsonObject.
        const QByteArray fields = QByteArray::fromStdString(after->to_json().dump());
        Q_EMIT succeeded(QJsonDocument::fromJson(fields).object().toVariantMap());
    } catch (const Error& e) {
        Q_EMIT failed(e.message());
    } catch (const std::exception& e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

}  // namespace chenglan
