/*
 * Shows one article at a time; set_post fills the whole view and may be called again for the next
 * article. Pictures come from the cache when it has them and otherwise from background fetches.
 * Each new fill raises hero_token_ or inline_token_, and a reply that carries an older number is
 * dropped, so a slow download cannot put its picture into a later article. The body editor is kept
 * as tall as its text, which leaves the scrolling to the outer area, and the two columns become
 * one when the view is narrow.
 */
#include "gui/spotlight/spotlight_article_view.h"

#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_scroll.h"
#include "gui/widgets/theme_colors.h"
#include "gui/widgets/web_link.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_switches.h"
#include "manager/spotlight/spotlight_values.h"
#include "support/json_text.h"
#include "support/qt_text.h"

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace orvenmark::gui {

namespace {

using text::q;

QString raw_text(const support::Json& raw, const char* key) {
    return q(spotlight_values::member_text(raw, key));
}

}  // namespace

// At a speed factor of 1.5, 200 ms become 300; at 0.1 they become 20, which a floor of 50 lifts to
// 50. In the default rounding mode nearbyint takes halves to the even number, so 2.5 gives 2.
int spotlight_ms(int base_ms, int floor) {
    const double scaled = std::nearbyint(base_ms * spotlight_switches::SPOTLIGHT_TRANSITION_SPEED);
    return std::max(floor, static_cast<int>(scaled));
}

namespace {

// Outside Markdown may name images and other resources; none of them is ever loaded, neither
// from files nor from the network.
class InertDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    // Qt asks this hook for each resource the text names; an empty answer leaves it with nothing
    // to draw.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

class InertTextEdit : public QTextEdit {
public:
    using QTextEdit::QTextEdit;
    // The editor has a loading hook of its own beside the document's, so it gives the same empty
    // answer.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

QTextEdit* spotlight_make_inert_text_edit(QWidget* parent) {
    auto* edit = new InertTextEdit(parent);
    // A QTextEdit starts with an ordinary QTextDocument, which has to be replaced by the inert
    // one. The editor is its parent and deletes it.
    edit->setDocument(new InertDocument(edit));
    return edit;
}

void spotlight_set_markdown(QTextEdit* edit, const QString& markdown) {
    // The GitHub dialect by itself lets embedded HTML through, so MarkdownNoHTML must be given as
    // well.
    edit->document()->setMarkdown(markdown,
                                  QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub) |
                                      QTextDocument::MarkdownNoHTML);
}

// Draws a triangle that points left, in a square of at least 10 px. For size 12 the margin is 2
// (12 * 0.22 cut to a whole number) and the base lies at x = 12 - 2 - 2 = 8, which gives the
// corners (2, 6), (8, 2) and (8, 10).
QIcon spotlight_make_triangle_icon(int size, const QString& color) {
    const int px = std::max(10, size);
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    const int m = std::max(2, static_cast<int>(px * 0.22));
    const int base_x = px - m - std::max(1, static_cast<int>(px * 0.22));
    QPainterPath path;
    path.moveTo(m, px / 2.0);
    path.lineTo(base_x, m);
    path.lineTo(base_x, px - m);
    path.closeSubpath();
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.fillPath(path, QColor(color));
    // Painting has to be finished before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

QColor SpotlightArticleView::inline_placeholder_color(int index) {
    // Clamped to the five picture slots: index 9 gets the colour of slot 4, a negative one that of
    // slot 0.
    return QColor(theme_colors::SPOTLIGHT_ARTICLE_PLACEHOLDERS[std::clamp(index, 0, 4)]);
}

SpotlightArticleView::SpotlightArticleView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("spotlight_article_view"));
    // A QWidget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(10, 8, 12, 10);
    root->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    back_btn_ = new QToolButton(this);
    back_btn_->setIcon(spotlight_make_triangle_icon(12));
    back_btn_->setIconSize(QSize(12, 12));
    back_btn_->setCursor(Qt::PointingHandCursor);
    back_btn_->setFixedSize(24, 24);
    back_btn_->setToolTip(QStringLiteral("Back"));
    back_btn_->setAccessibleName(back_btn_->toolTip());
    back_btn_->setObjectName(QStringLiteral("spotlight_back"));
    connect(back_btn_, &QToolButton::clicked, this, &SpotlightArticleView::back_requested);
    top->addWidget(back_btn_);
    top->addStretch(1);
    root->addLayout(top);

    QWidget* content = nullptr;
    scroll_ = make_clear_scroll_area(QStringLiteral("spotlight_article"), this, &content);
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(0, 0, 0, 0);
    canvas_ = new QWidget(content);
    canvas_->setMinimumWidth(700);
    canvas_->setMaximumWidth(1320);
    // The equal stretches on both sides keep the canvas in the middle when the view is wider than
    // it.
    centre->addStretch(1);
    centre->addWidget(canvas_, 0, Qt::AlignTop);
    centre->addStretch(1);
    scroll_->setWidget(content);
    root->addWidget(scroll_, 1);

    // The direction set here is for the wide view; apply_layout_mode switches it at run time.
    cols_ = new QBoxLayout(QBoxLayout::LeftToRight, canvas_);
    cols_->setContentsMargins(0, 0, 0, 20);
    cols_->setSpacing(24);

    left_col_ = new QWidget(canvas_);
    left_col_->setMinimumWidth(340);
    left_col_->setMaximumWidth(540);
    auto* left = new QVBoxLayout(left_col_);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(14);
    hero_ = new SpotlightRoundedImage(12, left_col_);
    hero_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    hero_->setMinimumHeight(380);
    hero_->setMaximumHeight(500);
    left->addWidget(hero_);
    meta_lbl_ = new QLabel(left_col_);
    meta_lbl_->setTextFormat(Qt::PlainText);
    meta_lbl_->setWordWrap(true);
    meta_lbl_->setObjectName(QStringLiteral("spotlight_article_meta"));
    left->addWidget(meta_lbl_);
    left->addStretch(1);

    right_col_ = new QWidget(canvas_);
    right_col_->setMinimumWidth(460);
    auto* right = new QVBoxLayout(right_col_);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(14);
    section_lbl_ = new QLabel(right_col_);
    section_lbl_->setTextFormat(Qt::PlainText);
    section_lbl_->setObjectName(QStringLiteral("spotlight_article_section"));
    right->addWidget(section_lbl_);
    title_lbl_ = new QLabel(QStringLiteral("Untitled"), right_col_);
    title_lbl_->setTextFormat(Qt::PlainText);
    title_lbl_->setWordWrap(true);
    title_lbl_->setObjectName(QStringLiteral("spotlight_article_title"));
    right->addWidget(title_lbl_);
    subtitle_lbl_ = new QLabel(right_col_);
    subtitle_lbl_->setTextFormat(Qt::PlainText);
    subtitle_lbl_->setWordWrap(true);
    subtitle_lbl_->setObjectName(QStringLiteral("spotlight_article_subtitle"));
    right->addWidget(subtitle_lbl_);

    auto* row1 = new QHBoxLayout;
    row1->setContentsMargins(0, 2, 0, 2);
    row1->setSpacing(10);
    auto* row2 = new QHBoxLayout;
    row2->setContentsMargins(0, 0, 0, 2);
    row2->setSpacing(10);
    // Slots 0 to 2 form the first row, 3 and 4 the second. With 10 px gaps the minimum widths add
    // up to 3 * 130 + 20 = 410 and 2 * 210 + 10 = 430, both within the column's minimum of 460.
    for (int i = 0; i < 5; ++i) {
        auto* image = new SpotlightRoundedImage(10, right_col_);
        const bool first_row = i < 3;
        image->setFixedHeight(first_row ? 154 : 176);
        image->setMinimumWidth(first_row ? 130 : 210);
        image->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        (first_row ? row1 : row2)->addWidget(image, 1);
        inline_[static_cast<std::size_t>(i)] = image;
    }
    right->addLayout(row1);
    right->addLayout(row2);

    body_ = spotlight_make_inert_text_edit(right_col_);
    body_->setReadOnly(true);
    body_->setFrameShape(QFrame::NoFrame);
    // The body needs no scroll bars: its text wraps to the width, and adjust_body_height makes the
    // editor as tall as the text.
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    body_->setObjectName(QStringLiteral("spotlight_article_body"));
    body_->viewport()->setAutoFillBackground(false);
    // Tied to the layout of this very document. Filling it with new text keeps the connection;
    // giving the editor another document would lose it.
    connect(body_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { adjust_body_height(); });
    right->addWidget(body_);
    cta_btn_ = new QPushButton(QStringLiteral("Open Link"), right_col_);
    cta_btn_->setCursor(Qt::PointingHandCursor);
    cta_btn_->setObjectName(QStringLiteral("spotlight_article_cta"));
    cta_btn_->hide();
    connect(cta_btn_, &QPushButton::clicked, this, &SpotlightArticleView::open_cta);
    right->addWidget(cta_btn_, 0, Qt::AlignLeft);
    right->addStretch(1);

    cols_->addWidget(left_col_, 2);
    cols_->addWidget(right_col_, 3);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Limits the shortcut to moments when the focus is on the view or inside it, so Escape
    // elsewhere in the window keeps its own meaning.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &SpotlightArticleView::back_requested);

    // An empty list puts the placeholders in place before the first article arrives.
    fill_inline_images({});
}

void SpotlightArticleView::set_post(const spotlight_api::SpotlightEditorialPost& post) {
    // The copy is kept for open_cta, which runs long after this call has returned.
    post_ = post;
    // Raised even if the new article has no hero picture, so that a reply still on its way for the
    // previous one is dropped.
    ++hero_token_;
    title_lbl_->setText(post.title.empty() ? QStringLiteral("Untitled") : q(post.title));
    subtitle_lbl_->setText(q(post.subtitle));
    const QString section = raw_text(post.raw, "section");
    section_lbl_->setText((section.isEmpty() ? QStringLiteral("Spotlight") : section).toUpper());

    // Empty parts are left out together with their separators. Published "today" with the chips
    // "flux" and "video" gives "today  •  #flux  #video"; without a publishing text the line
    // starts at the chips.
    QStringList chips;
    for (const char* key : {"chip_left", "chip_right"}) {
        const QString chip = raw_text(post.raw, key);
        if (!chip.isEmpty()) chips << QStringLiteral("#") + chip;
    }
    QStringList meta;
    const QString published = q(post.published_at).trimmed();
    if (!published.isEmpty()) meta << published;
    if (!chips.isEmpty()) meta << chips.join(QStringLiteral("  "));
    meta_lbl_->setText(meta.join(QStringLiteral("  \u2022  ")));

    const QString body = q(post.body_md).trimmed();
    // No HTML from outside text: tags stay literal, and the document loads no resource.
    if (!body.isEmpty())
        spotlight_set_markdown(body_, body);
    else
        body_->setPlainText(QStringLiteral("No content yet."));
    // Run again from the event loop, when pending layout work can have given the viewport its real
    // width.
    QTimer::singleShot(0, this, [this] { adjust_body_height(); });

    const QString cta = q(post.cta_url).trimmed();
    // The button appears only for an address that is_web_url accepts; otherwise it is hidden,
    // which also removes the one of the previous article.
    if (is_web_url(cta)) {
        cta_btn_->setText(post.cta_label.empty() ? QStringLiteral("Open Link") : q(post.cta_label));
        cta_btn_->show();
    } else {
        cta_btn_->hide();
    }

    const QString hero_url = q(post.hero_image_url).trimmed();
    if (!hero_url.isEmpty())
        load_hero(hero_url, hero_token_);
    else
        hero_->set_source_pixmap(QPixmap());

    QStringList inline_urls;
    // The field comes from the raw post, so a missing value or one that is no array is passed over
    // and leaves the list empty.
    if (const auto* list = json_text::member(post.raw, "image_urls"); list && list->is_array()) {
        for (const auto& entry : *list) {
            const QString url = q(spotlight_values::as_text(entry));
            if (!url.isEmpty()) inline_urls << url;
        }
    }
    // With no pictures of its own, an article repeats its hero picture in all five slots.
    if (inline_urls.isEmpty() && !hero_url.isEmpty()) inline_urls << hero_url;
    fill_inline_images(inline_urls);
}

void SpotlightArticleView::load_hero(const QString& url, int token) {
    const QString source = url.trimmed();
    if (source.isEmpty()) return;
    // A cached copy appears at once and the fetch starts in either case, so a copy that does not
    // decode does not end the attempt.
    if (const auto bytes = spotlight_images::cached_image_bytes(source.toStdString())) {
        const QPixmap pixmap = spotlight_store_pixmap(source, HERO_DECODE_HEIGHT, *bytes);
        if (!pixmap.isNull()) spotlight_apply_pixmap(hero_, pixmap);
    }
    const std::string key = source.toStdString();
    tasks::run_in_thread([key] { return spotlight_images::fetch_image_bytes_cached(key, HERO_TIMEOUT_S); },
                         std::function<void(QByteArray)>([this, token, source](QByteArray bytes) {
                             // Empty bytes mean there is nothing to show, so whatever the hero
                             // displays is left as it is.
                             if (token != hero_token_ || bytes.isEmpty()) return;
                             // The worker returns plain bytes and the pixmap is made here, because
                             // a QPixmap belongs to the GUI thread.
                             const QPixmap pixmap = spotlight_store_pixmap(source, HERO_DECODE_HEIGHT, bytes);
                             if (!pixmap.isNull()) spotlight_apply_pixmap(hero_, pixmap);
                         }),
                         {}, this);
}

void SpotlightArticleView::fill_inline_images(const QStringList& urls) {
    // Raised before the early return below, so a call with an empty list also invalidates fetches
    // under way.
    const int token = ++inline_token_;
    for (int i = 0; i < 5; ++i) {
        // Every slot is reset first, so no picture of the previous article stays behind while the
        // new ones load.
        QPixmap placeholder(400, 250);
        placeholder.fill(inline_placeholder_color(i));
        inline_[static_cast<std::size_t>(i)]->set_source_pixmap(placeholder);
    }
    if (urls.isEmpty()) return;
    // Images that share a URL share one fetch.
    QMap<QString, QList<QPointer<SpotlightRoundedImage>>> waiting;
    // Keeps the fetches in slot order; the map alone would run through them sorted by URL.
    QStringList order;
    for (int i = 0; i < 5; ++i) {
        // A short list is repeated over the slots. Two URLs a and b fill them as a, b, a, b, a,
        // which makes two fetches: a serves slots 0, 2 and 4, b serves 1 and 3. The early return
        // above rules out a division by zero.
        const QString source = urls[i % urls.size()].trimmed();
        if (source.isEmpty()) continue;
        SpotlightRoundedImage* image = inline_[static_cast<std::size_t>(i)];
        if (const auto bytes = spotlight_images::cached_image_bytes(source.toStdString())) {
            const QPixmap pixmap = spotlight_store_pixmap(source, HERO_DECODE_HEIGHT / 2, *bytes);
            // Cached bytes that do not decode fall through, and the slot joins those waiting for a
            // fetch.
            if (!pixmap.isNull()) {
                spotlight_apply_pixmap(image, pixmap);
                continue;
            }
        }
        if (!waiting.contains(source)) order << source;
        waiting[source] << QPointer<SpotlightRoundedImage>(image);
    }
    for (const QString& source : order) {
        // Copied into the callback, which outlives the local map.
        const auto targets = waiting.value(source);
        const std::string key = source.toStdString();
        tasks::run_in_thread(
            [key] { return spotlight_images::fetch_image_bytes_cached(key, INLINE_TIMEOUT_S); },
            std::function<void(QByteArray)>([this, token, targets, source](QByteArray bytes) {
                if (token != inline_token_ || bytes.isEmpty()) return;
                const QPixmap pixmap = spotlight_store_pixmap(source, HERO_DECODE_HEIGHT / 2, bytes);
                if (pixmap.isNull()) return;
                for (const auto& target : targets)
                    if (tasks::qt_object_alive(target)) spotlight_apply_pixmap(target.data(), pixmap);
            }),
            {}, this);
    }
}

void SpotlightArticleView::apply_layout_mode() {
    const bool two = width() >= TWO_COLUMN_MIN_WIDTH;
    // Runs on each resize, so the layout is touched only when the width crosses the threshold.
    if (two == two_column_) return;
    two_column_ = two;
    cols_->setDirection(two ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // Stacked above the text, the picture column may use the full width; beside it, the limit from
    // the constructor applies again.
    left_col_->setMaximumWidth(two ? 540 : QWIDGETSIZE_MAX);
}

// The width has to be set first, as the text's height depends on where its lines wrap. The lower
// bound of 120 stands in for a viewport that has no useful width yet. A text 300.4 high gives 312,
// one 50 high gives 120. The size signal can call this method again from within; the same width
// then yields the same size, so it settles.
void SpotlightArticleView::adjust_body_height() {
    QTextDocument* doc = body_->document();
    doc->setTextWidth(std::max(120, body_->viewport()->width()));
    body_->setFixedHeight(std::max(120, static_cast<int>(doc->size().height() + 12)));
}

void SpotlightArticleView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    apply_layout_mode();
    // The children get their new sizes after this handler, so the body is measured on the next
    // turn of the event loop.
    QTimer::singleShot(0, this, [this] { adjust_body_height(); });
}

void SpotlightArticleView::keyPressEvent(QKeyEvent* event) {
    // Serves an Escape that arrives as a plain key press and not through the shortcut.
    if (event->key() == Qt::Key_Escape) {
        emit back_requested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Call this when the view is shown: both ways of handling Escape need the focus inside it. The
// policy lets a click or Tab bring the focus back later.
void SpotlightArticleView::focus_default() {
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);
}

void SpotlightArticleView::open_cta() {
    // Nothing to open before the first set_post.
    if (!post_) return;
    // Trimmed as in set_post, so the address opened is the one that was checked there.
    const QString url = q(post_->cta_url).trimmed();
    if (!url.isEmpty()) open_web_url(url);
}

}  // namespace orvenmark::gui
