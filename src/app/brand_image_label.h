#pragma once

#include <QLabel>
#include <QPixmap>

namespace chenglan {

// The sidebar's brand image, scaled to the label with its aspect ratio kept; a placeholder text
// tells the operator where to put the image when it is missing.
class BrandImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit BrandImageLabel(const QString& image_path, QWidget* parent = nullptr);
    bool has_image() const { return !image_.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_scaled();
    QPixmap image_;
};

}  // namespace chenglan
