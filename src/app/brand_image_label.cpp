/*
 * Shows one picture in a label, rescaling from the full-size original in image_ each time, so
 * repeated resizing does not add up to blur.
 */
#include "app/brand_image_label.h"

namespace chenglan {

BrandImageLabel::BrandImageLabel(const QString& image_path, QWidget* parent)
    : QLabel(parent), image_(image_path) {
    setAlignment(Qt::AlignCenter);
    if (image_.isNull()) {
        setText(QStringLiteral("请放置品牌图：assets\\brand.png"));
        setStyleSheet(QStringLiteral(
            "color:#8791a5;background:#ffffff;border-radius:8px;padding:6px;"));
    } else {
        show_scaled();
    }
}

void BrandImageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_scaled();
}

void BrandImageLabel::show_scaled() {
    // Without the null check, a resize would replace the placeholder text with an empty pixmap.
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    setPixmap(image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace chenglan
