#include "services/publishing/failure_capture.h"

#include "net/devtools/tab.h"

namespace chenglan {

namespace {

// A copy of the document, so the page itself is not changed while the run may still read it.
const QString kScrubbedHtml = QStringLiteral(
    "(() => {"
    "  const root = document.documentElement.cloneNode(true);"
    "  for (const input of root.querySelectorAll('input')) {"
    "    if ((input.getAttribute('type') || '').toLowerCase() === 'password')"
    "      input.removeAttribute('value');"
    "  }"
    "  return '<!doctype html>\\n' + root.outerHTML;"
    "})()");

}  // namespace

failure_evidence::PageCapture capture_failed_page(const devtools::Tab& tab) {
    failure_evidence::PageCapture capture;
    try {
        capture.png = tab.capture_png();
    } catch (const std::exception&) {
    }
    try {
        capture.url = tab.url();
    } catch (const std::exception&) {
    }
    try {
        const Json html = tab.run_js(kScrubbedHtml);
        if (html.is_string()) capture.html = json::to_qstring(html);
    } catch (const std::exception&) {
    }
    return capture;
}

}  // namespace chenglan
