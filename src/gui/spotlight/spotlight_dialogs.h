/*
 * Two dialogs of the same shape: the constructor takes the data to show, and plain getters hand
 * out the child widgets held as fields. Each dialog is also an owner of background callbacks, with
 * its own list of worker signals that it exposes through active_signals(). The classes share only
 * their base types, so a change to one does not carry over to the other.
 */
#pragma once
// The Spotlight page's detail dialogs (an editorial post, a gallery item) and its chevron icon.
#include "gui/widgets/theme_colors.h"
#include "manager/app/tasks.h"
#include "manager/spotlight/spotlight_api.h"

#include <QColor>
#include <QDialog>
#include <QIcon>

class QLabel;
class QPushButton;
class QTextEdit;
class QToolButton;

namespace orvenmark::gui {

// A forward declaration is enough for the pointers below; code that calls methods on hero() or
// preview() must include the widget's own header.
class SpotlightRoundedImage;

// A chevron pointing left on a transparent square of max(12, size) pixels.
QIcon spotlight_make_chevron_icon(int size = 18,
                                  const QString& color = QColor(theme_colors::SPOTLIGHT_CHEVRON).name());

class SpotlightArticleDialog : public QDialog, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    static constexpr double HERO_TIMEOUT_S = 10.0;
    static constexpr int HERO_DECODE_HEIGHT = 1000;

    explicit SpotlightArticleDialog(const spotlight_api::SpotlightEditorialPost& post,
                                    QWidget* parent = nullptr);

    QToolButton* back_button() const { return back_btn_; }
    SpotlightRoundedImage* hero() const { return hero_; }
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }
    QTextEdit* body() const { return body_; }
    QPushButton* link_button() const { return link_btn_; }

    // Points into this dialog, so the list must not be used once the dialog is destroyed.
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

private:
    void load_hero(const QString& source);

    // Null until assigned, and the getters return these pointers without a check.
    QToolButton* back_btn_ = nullptr;
    SpotlightRoundedImage* hero_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QTextEdit* body_ = nullptr;
    QPushButton* link_btn_ = nullptr;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
};

class SpotlightAssetDialog : public QDialog, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    static constexpr double PREVIEW_TIMEOUT_S = 12.0;
    static constexpr int PREVIEW_DECODE_HEIGHT = 1000;

    // The prompt is an argument of its own beside the item, so the caller decides which text is
    // passed.
    SpotlightAssetDialog(const spotlight_api::SpotlightFeedItem& item, const QString& prompt_text,
                         QWidget* parent = nullptr);

    SpotlightRoundedImage* preview() const { return preview_; }
    QLabel* artist_label() const { return artist_; }
    QLabel* prompt_label() const { return prompt_; }
    QLabel* hearts_label() const { return hearts_; }
    QPushButton* close_button() const { return close_btn_; }

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

private:
    SpotlightRoundedImage* preview_ = nullptr;
    QLabel* artist_ = nullptr;
    QLabel* prompt_ = nullptr;
    QLabel* hearts_ = nullptr;
    QPushButton* close_btn_ = nullptr;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
};

}  // namespace orvenmark::gui
