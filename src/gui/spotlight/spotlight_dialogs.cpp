/*
 * Builds two modal dialogs, one showing an article and one a gallery item, and draws a chevron
 * icon. Each constructor lays out its widgets with fallback texts for blank fields and starts the
 * image load last, when the target widget exists. The article dialog looks in the byte cache
 * before fetching, while the gallery dialog goes straight to a worker. Both use fetch_into, whose
 * callback decodes the bytes and sets the picture if the widget is still there, so a dialog opens
 * without waiting for the network.
 */
#include "gui/spotlight/spotlight_dialogs.h"

#include "gui/spotlight/spotlight_article_view.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/widgets/web_link.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_values.h"
#include "support/qt_text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace orvenmark::gui {

namespace {

// Server texts often end in a newline.
QString trimmed_q(const std::string& text) {
    // Trimming also lets the isEmpty checks further down treat text made only of spaces as absent.
    return text::q(text).trimmed();
}

// Plain format is set explicitly because QLabel by default guesses the format and would render
// tags found in server text.
QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Returns the frame for the caller's layout and hands the picture widget back through image, which
// must not be null. The frame owns the picture, so the stored pointer is valid only as long as the
// frame lives.
QFrame* image_frame(int height, int radius, SpotlightRoundedImage** image, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("spotlight_dialog_frame"));
    frame->setFixedHeight(height);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    *image = new SpotlightRoundedImage(radius, frame);
    layout->addWidget(*image);
    return frame;
}

// Fetches one source without the cache on a worker owned by owner and shows it on target.
template <typename Owner>
void fetch_into(Owner* owner, SpotlightRoundedImage* target, const QString& source, double timeout,
                int decode_height) {
    const std::string key = source.toStdString();
    // The dialog may be closed while the fetch runs; the guard then turns null and the callback
    // stops before using the widget.
    QPointer<SpotlightRoundedImage> guard(target);
    tasks::run_in_thread([key, timeout] { return spotlight_images::fetch_image_bytes(key, timeout); },
                         std::function<void(QByteArray)>([guard, decode_height](QByteArray bytes) {
                             // No bytes, or bytes that do not decode, leave the widget as it was;
                             // no error is shown.
                             if (!tasks::qt_object_alive(guard) || bytes.isEmpty()) return;
                             const QImage image = spotlight_images::decode_image(bytes, decode_height);
                             if (!image.isNull())
                                 spotlight_apply_pixmap(guard.data(), QPixmap::fromImage(image));
                         }),
                         {}, owner);
}

}  // namespace

// Draws an arrowhead pointing left. Margin and pen width grow with the size: at 20 pixels the
// margin is 5 and the pen 2.8 wide, with lines from (15, 5) to (5, 10) to (15, 15). Sizes below 12
// are raised to 12.
QIcon spotlight_make_chevron_icon(int size, const QString& color) {
    const int px = std::max(12, size);
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen{QColor(color)};
    pen.setWidthF(std::max(1.7, px * 0.14));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const int m = std::max(3, static_cast<int>(px * 0.27));
    const int middle = px / 2;
    painter.drawLine(QPointF(px - m, m), QPointF(m, middle));
    painter.drawLine(QPointF(m, middle), QPointF(px - m, px - m));
    // Painting is ended by hand because the painter is still in scope when the icon takes the
    // pixmap.
    painter.end();
    return QIcon(pixmap);
}

SpotlightArticleDialog::SpotlightArticleDialog(const spotlight_api::SpotlightEditorialPost& post,
                                               QWidget* parent)
    : QDialog(parent) {
    const QString title = trimmed_q(post.title);
    setWindowTitle(title.isEmpty() ? QStringLiteral("Article") : title);
    setModal(true);
    resize(980, 760);
    setObjectName(QStringLiteral("spotlight_article_dialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    back_btn_ = new QToolButton(this);
    back_btn_->setText(QStringLiteral("\u2190"));
    back_btn_->setAccessibleName(QStringLiteral("Back"));
    back_btn_->setFixedSize(34, 30);
    back_btn_->setCursor(Qt::PointingHandCursor);
    connect(back_btn_, &QToolButton::clicked, this, &QDialog::reject);
    top->addWidget(back_btn_);
    top->addWidget(plain_label(QStringLiteral("Article"), "spotlight_dialog_kicker", this));
    top->addStretch(1);
    layout->addLayout(top);

    layout->addWidget(image_frame(320, 16, &hero_, this));

    title_ =
        plain_label(title.isEmpty() ? QStringLiteral("Untitled") : title, "spotlight_dialog_title", this);
    title_->setWordWrap(true);
    layout->addWidget(title_);
    subtitle_ = plain_label(trimmed_q(post.subtitle), "spotlight_dialog_subtitle", this);
    subtitle_->setWordWrap(true);
    layout->addWidget(subtitle_);

    body_ = spotlight_make_inert_text_edit(this);
    body_->setReadOnly(true);
    body_->setObjectName(QStringLiteral("spotlight_dialog_body"));
    const QString body = trimmed_q(post.body_md);
    if (body.isEmpty())
        body_->setPlainText(QStringLiteral("No content yet."));
    else
        spotlight_set_markdown(body_, body);
    // Line height 1.5 over the whole document.
    QTextCursor cursor(body_->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat block;
    block.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(block);
    // The body is the one item with a stretch factor, so it takes the height that is left when the
    // dialog grows.
    layout->addWidget(body_, 1);

    const QString cta_url = trimmed_q(post.cta_url);
    // The button exists only when the post has an address. The address is captured by value
    // because post is a reference that may be gone by the time of the click.
    if (!cta_url.isEmpty()) {
        auto* actions = new QHBoxLayout;
        actions->addStretch(1);
        const QString label = trimmed_q(post.cta_label);
        link_btn_ = new QPushButton(label.isEmpty() ? QStringLiteral("Open Link") : label, this);
        // Only web addresses are opened; anything else leaves the button inert.
        connect(link_btn_, &QPushButton::clicked, this, [cta_url] {
            if (is_web_url(cta_url)) open_web_url(cta_url);
        });
        actions->addWidget(link_btn_);
        layout->addLayout(actions);
    }

    // A window-wide shortcut closes the dialog even when a child such as the body has the focus,
    // with the same rejected result as the back button.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QDialog::reject);

    const QString hero = trimmed_q(post.hero_image_url);
    if (!hero.isEmpty()) load_hero(hero);
}

// A picture that decodes from the cache is shown at once and no worker starts. Cached bytes that
// do not decode count as a miss and fall through to a fresh fetch.
void SpotlightArticleDialog::load_hero(const QString& source) {
    // The UI thread only looks in the cache; any fetch runs on a worker.
    if (const auto bytes = spotlight_images::cached_image_bytes(source.toStdString())) {
        const QImage image = spotlight_images::decode_image(*bytes, HERO_DECODE_HEIGHT);
        if (!image.isNull()) {
            spotlight_apply_pixmap(hero_, QPixmap::fromImage(image));
            return;
        }
    }
    fetch_into(this, hero_, source, HERO_TIMEOUT_S, HERO_DECODE_HEIGHT);
}

SpotlightAssetDialog::SpotlightAssetDialog(const spotlight_api::SpotlightFeedItem& item,
                                           const QString& prompt_text, QWidget* parent)
    : QDialog(parent) {
    const QString title = trimmed_q(item.title);
    setWindowTitle(title.isEmpty() ? QStringLiteral("Gallery Item") : title);
    setModal(true);
    resize(860, 700);
    setObjectName(QStringLiteral("spotlight_asset_dialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(image_frame(360, 10, &preview_, this));
    const QString author = trimmed_q(item.author_handle);
    artist_ =
        plain_label(QStringLiteral("Artist: ") + (author.isEmpty() ? QStringLiteral("Unknown") : author),
                    "spotlight_asset_artist", this);
    layout->addWidget(artist_);
    // The first text that is not blank wins: the given prompt, then the item's title, then a fixed
    // note.
    QString prompt = prompt_text.trimmed();
    if (prompt.isEmpty()) prompt = title;
    if (prompt.isEmpty()) prompt = QStringLiteral("(no prompt)");
    prompt_ = plain_label(prompt, "spotlight_asset_prompt", this);
    prompt_->setWordWrap(true);
    layout->addWidget(prompt_);
    const long long hearts = spotlight_values::coerce_int(support::Json(item.heart_count), 0);
    hearts_ =
        plain_label(QStringLiteral("\u2665 ") + QString::number(hearts), "spotlight_asset_hearts", this);
    layout->addWidget(hearts_);
    // Spare height collects here, which keeps the texts near the picture and the button at the
    // bottom.
    layout->addStretch(1);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    close_btn_ = new QPushButton(QStringLiteral("Close"), this);
    // Closing here counts as accepted, unlike the article dialog, whose ways out reject; this
    // matters to a caller that reads the dialog's result.
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(close_btn_);
    layout->addLayout(actions);

    // The thumbnail is used only when the public address is blank, not when loading that address
    // fails. With both blank nothing is fetched and the frame stays without a picture.
    QString source = trimmed_q(item.public_url);
    if (source.isEmpty()) source = trimmed_q(item.thumbnail_url);
    if (!source.isEmpty()) fetch_into(this, preview_, source, PREVIEW_TIMEOUT_S, PREVIEW_DECODE_HEIGHT);
}

}  // namespace orvenmark::gui
