// The Spotlight page's static welcome, topic and built-in rows.
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_tab.h"
#include "manager/spotlight/spotlight_pool.h"
#include "support/qt_text.h"

#include <algorithm>

namespace orvenmark::gui {

namespace sr = spotlight_rows;

using text::q_list;

// Builds one card per plan, in plan order, all at the given height and with the tab as parent,
// ready for a lane's set_cards. Only interactive plans get their signals connected. The click must
// reach on_mock_card_clicked straight from the card, because that slot uses sender() to learn
// which card to widen.
QList<QWidget*> SpotlightTab::make_cards(const std::vector<sr::CardPlan>& plans, int height) {
    QList<QWidget*> cards;
    for (const sr::CardPlan& plan : plans) {
        SpotlightCardSpec card_spec;
        card_spec.card_id = QString::fromStdString(plan.card_id);
        card_spec.title = QString::fromStdString(plan.title);
        card_spec.subtitle = QString::fromStdString(plan.subtitle);
        card_spec.footer_left = QString::fromStdString(plan.chip_left);
        card_spec.footer_right = QString::fromStdString(plan.chip_right);
        card_spec.image_urls = q_list(plan.images);
        card_spec.payload = plan.payload;
        card_spec.width = plan.width;
        card_spec.height = height;
        card_spec.interactive = plan.interactive;
        card_spec.placeholder = plan.placeholder;
        // Only welcome plans cap the subtitle height; the others keep the default set by
        // SpotlightCardSpec.
        if (plan.welcome) card_spec.subtitle_max_height = sr::WELCOME_SUBTITLE_MAX_HEIGHT;
        auto* card = new SpotlightBentoCard(card_spec, this);
        if (plan.interactive) {
            connect(card, &SpotlightBentoCard::clicked, this, &SpotlightTab::on_mock_card_clicked);
            connect(card, &SpotlightBentoCard::tag_clicked, this, &SpotlightTab::scroll_to_tag_row);
        }
        cards << card;
    }
    return cards;
}

void SpotlightTab::render_static_welcome_rows() {
    set_gallery_layout(4);
    const auto& lanes = sr::lanes();
    // The loop ends at the shorter of the two lists, so a lane without a row is skipped instead of
    // indexing past the end of all_rows_.
    for (std::size_t i = 0; i < lanes.size() && i < all_rows_.size(); ++i) {
        const sr::Lane& lane = lanes[i];
        // The last argument is true for the first lane only.
        const auto plans = sr::static_carousel_cards(lane.prefix, lane.welcome_widths, lane.copies, i == 0);
        all_rows_[i]->set_cards(make_cards(plans, sr::CARD_HEIGHT), true, 8, lane.copies);
    }
    queue_sidebar_alignment();
}

// Fills each lane from its own list in the layout. The placeholder pool is fetched once and shared
// by the lanes, and a layout whose topic lists are all empty falls back to the mock rows.
void SpotlightTab::render_topic_rows(const support::Json& layout) {
    gallery_lane_count_ = 0;
    set_gallery_layout(4);
    const sr::TopicLists lists = sr::topic_lists(layout);
    if (lists.all_empty()) {
        // render_mock_rows queues the sidebar alignment itself, so returning here does not lose
        // that step.
        render_mock_rows();
        return;
    }
    const std::vector<std::string> pool = spotlight_pool::spotlight_placeholder_image_paths();
    const auto& lanes = sr::lanes();
    for (std::size_t i = 0; i < lanes.size() && i < all_rows_.size(); ++i) {
        const sr::Lane& lane = lanes[i];
        const support::Json& list = lists.lane(static_cast<int>(i));
        const auto plans =
            sr::cards_from_layout_items(lane.section, lane.prefix, list, lane.widths, pool, lane.copies);
        // The loop group is the cards of one copy: stray entries in the list make none.
        const int group = static_cast<int>(
            std::count_if(list.begin(), list.end(), [](const support::Json& e) { return e.is_object(); }));
        // With three objects and one stray string, list.size() is 4, so the second argument is
        // true while the group is 3. An empty list gives false and a group of 1. A lane set to one
        // copy still passes 2.
        all_rows_[i]->set_cards(make_cards(plans, sr::CARD_HEIGHT), list.size() > 1, std::max(1, group),
                                std::max(2, lane.copies));
    }
    queue_sidebar_alignment();
}

// Fills the lanes from the built-in definitions, which makes it the fallback for
// render_topic_rows. The definitions are picked by lane index, so their order has to match
// sr::lanes().
void SpotlightTab::render_mock_rows() {
    const std::vector<std::string> pool = spotlight_pool::spotlight_placeholder_image_paths();
    const auto& lanes = sr::lanes();
    for (std::size_t i = 0; i < lanes.size() && i < all_rows_.size(); ++i) {
        const sr::Lane& lane = lanes[i];
        const auto plans = sr::mock_cards(lane.section, lane.prefix, sr::definitions(static_cast<int>(i)),
                                          lane.widths, pool, lane.copies);
        all_rows_[i]->set_cards(make_cards(plans, sr::CARD_HEIGHT), true, 8, lane.copies);
    }
    queue_sidebar_alignment();
}

}  // namespace orvenmark::gui
