#pragma once

#include <QString>
#include <QThread>
#include <QVariantMap>

#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"

namespace chenglan {

class AccountProxyGate;
class ProxyTestService;

// Runs one proxy test off the window thread. Emits exactly one of `succeeded` (the result
// record: public_ip, exit_ip, latency_ms, creator_status, country, region, city, expires_at,
// checked_at) or `failed` (the operator's message, also stored on the proxy).
class ProxyTestWorker : public QThread {
    Q_OBJECT
  public:
    // `service` must outlive the thread.
    ProxyTestWorker(ProxyTestService& service, ProxyEndpoint proxy, QObject* parent = nullptr);

  Q_SIGNALS:
    void succeeded(const QVariantMap& result);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    ProxyTestService& service_;
    ProxyEndpoint proxy_;
};

// The settings page's test of this program's managed proxies: the proxy test of the account's
// effective proxy, then that proxy as stored afterwards. Emits exactly one of `succeeded` (every
// field of the stored proxy, its password only in protected form) or `failed`.
class ProxyAuthorizationTestWorker : public QThread {
    Q_OBJECT
  public:
    // `service` and `gate` must outlive the thread.
    ProxyAuthorizationTestWorker(ProxyTestService& service, const AccountProxyGate& gate,
                                 Account account, QObject* parent = nullptr);

  Q_SIGNALS:
    void succeeded(const QVariantMap& proxy);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    ProxyTestService& service_;
    const AccountProxyGate& gate_;
    Account account_;
};

}  // namespace chenglan
