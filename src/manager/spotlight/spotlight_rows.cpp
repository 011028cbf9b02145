/*
 * Produces card plans from three sources: fixed widths for the static rows, the items of a layout
 * document, and the built-in definitions. topic_lists first splits a layout into four lists and
 * replaces a wholly generic mix with one interleaved from the other three; cards_from_layout_items
 * then turns a list into cards. The builders repeat their row at least twice and put the copy
 * number into the card id, so ids differ between copies. Images from the pool are chosen by
 * arithmetic on index, copy and prefix length, so the same input gives the same plans.
 */
#include "manager/spotlight/spotlight_rows.h"

#include "manager/spotlight/spotlight_values.h"
#include "support/text.h"

#include <algorithm>
#include <set>

namespace orvenmark::spotlight_rows {

namespace sv = spotlight_values;

namespace {

// The mix lane picks entries 0, 2 and 3 by position, so reordering this table changes the mix as
// well as the news row. The last number is how many images a card asks for.
const Definition NEWS[] = {
    {"Release Note", "Text-led update with media context.", "news", "release", 3},
    {"Pipeline Notice", "Short update for production-ready rollout.", "news", "ops", 2},
    {"Feature Callout", "Detailed explanation for current release.", "news", "feature", 3},
    {"Bugfix Brief", "Compatibility notes and edge-case status.", "news", "hotfix", 2},
    {"Roadmap Pulse", "What is shipping next in Spotlight.", "news", "roadmap", 3},
    {"Live Ops", "Current state and operational update.", "news", "ops", 2},
    {"Creator Signal", "Top creator update with context.", "news", "creator", 3},
    {"Patch Radar", "Fast track notes for active hotfixes.", "news", "patch", 2},
};
// Entries 0 and 2 also appear in the mix lane, again by position.
const Definition TRAINING[] = {
    {"Video Lesson", "Video-first training with focused guidance.", "training", "lesson", 3},
    {"Workflow Drill", "Step-by-step scene setup exercise.", "training", "practice", 2},
    {"Prompt Lab", "Prompt structure review for better output.", "training", "prompt", 3},
    {"Quality Pass", "Validation checklist for consistency.", "training", "checklist", 2},
    {"Onboarding", "Start path for new artist operators.", "training", "starter", 3},
    {"Render Timing", "Benchmark and optimization walkthrough.", "training", "timing", 2},
    {"A/B Session", "Input/output compare training module.", "training", "compare", 3},
    {"Studio Exercise", "Hands-on scene assignment with review.", "training", "exercise", 2},
};
// Entries 0, 3 and 4 also appear in the mix lane.
const Definition ARTIST[] = {
    {"Artist Breakdown", "Output focus with process metadata.", "artist", "breakdown", 3},
    {"Lookdev Reel", "Image/video showcase with likes.", "artist", "showcase", 2},
    {"Scene Story", "Creative context with workflow notes.", "artist", "story", 3},
    {"A/B Study", "Input-output compare for learning.", "artist", "compare", 2},
    {"Studio Pick", "Featured artist content of the week.", "artist", "featured", 3},
    {"Prompt Story", "Prompt journey and scene evolution.", "artist", "prompt", 2},
    {"Color Pass", "Visual grade and lookdev iteration.", "artist", "lookdev", 3},
    {"Motion Edit", "Video refinement and final polish.", "artist", "motion", 2},
};

// member_text has already trimmed the text, so " News " compares as "news"; a missing member gives
// the empty text.
std::string lower_text(const Json& object, const char* key) {
    return text::lower(sv::member_text(object, key));
}

// For example "news", copy 1 and index 2 give "news:1:2".
std::string seeded_id(const std::string& prefix, int copy, int index) {
    return prefix + ":" + std::to_string(copy) + ":" + std::to_string(index);
}

// Keeps the order of first appearance and drops repeats, so a card does not show one image twice.
void append_new(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid. A lane's
// position here is the index that definitions and TopicLists::lane take, so the three must change
// together.
const std::vector<Lane>& lanes() {
    static const std::vector<Lane> table{
        {"Spotlight Mix",
         "spotlight_mix",
         {312, 304, 296, 318, 290, 308, 300, 314},
         4,
         {348, 304, 296, 318, 290, 308, 300, 314}},
        {"News", "news", {294, 306, 286, 310, 298}, 3, {294, 306, 286, 310, 298, 304, 292, 316}},
        {"Training", "training", {304, 290, 312, 296, 300}, 3, {304, 290, 312, 296, 300, 318, 286, 308}},
        {"Artist Content", "artist", {308, 292, 300, 314, 286}, 3, {308, 292, 300, 314, 286, 306, 318, 294}},
    };
    return table;
}

// An index other than 1 to 3 gives the mix: three entries from news, two from training and three
// from artist.
std::vector<Definition> definitions(int lane) {
    switch (lane) {
        case 1:
            return {std::begin(NEWS), std::end(NEWS)};
        case 2:
            return {std::begin(TRAINING), std::end(TRAINING)};
        case 3:
            return {std::begin(ARTIST), std::end(ARTIST)};
        default:
            return {NEWS[0], TRAINING[0], ARTIST[0], NEWS[2], TRAINING[2], ARTIST[3], NEWS[3], ARTIST[4]};
    }
}

// Copies follow one another, each running through all the widths. Prefix "news", copy 1 and index
// 2 give the id "news:static-placeholder:1:2". Empty widths give no cards.
std::vector<CardPlan> static_carousel_cards(const std::string& prefix, const std::vector<int>& widths,
                                            int copies, bool include_welcome) {
    std::vector<CardPlan> out;
    for (int c = 0; c < std::max(2, copies); ++c) {
        for (std::size_t i = 0; i < widths.size(); ++i) {
            CardPlan plan;
            if (include_welcome && i == 0) {
                plan.card_id = prefix + ":static-welcome:" + std::to_string(c);
                plan.title = "Welcome to Orvenmark";
                plan.subtitle =
                    "Spotlight is rolling out in pre-alpha. We're working hard to bring you the full feed "
                    "soon - stay tuned.";
                // The floor only lifts narrow widths: 348 stays as it is, while 294 becomes 342.
                plan.width = std::max(WELCOME_MIN_WIDTH, widths[i]);
                plan.welcome = true;
            } else {
                plan.card_id = prefix + ":static-placeholder:" + std::to_string(c) + ":" + std::to_string(i);
                plan.width = widths[i];
                plan.placeholder = true;
            }
            out.push_back(std::move(plan));
        }
    }
    return out;
}

// One generic field is enough: an item tagged "news" with a blank topic still counts as generic.
bool is_generic_mix_item(const Json& item) {
    static const std::set<std::string> tags{"", "mix", "spotlight", "spotlightmix", "spotlight_mix"};
    static const std::set<std::string> topics{"", "mockup", "curation", "highlight", "spotlight"};
    return tags.count(lower_text(item, "tag")) > 0 || topics.count(lower_text(item, "topic")) > 0;
}

// Deals from the lists in turn, the first entry of each, then the second of each. Two news items,
// one training item, no artist items and a target of 8 give news 0, training 0, news 1, with
// priorities 1 to 3.
std::vector<Json> rebuild_mix(const Json& news, const Json& training, const Json& artist,
                              std::size_t target) {
    const std::pair<const char*, const Json*> sources[] = {
        {"news", &news}, {"training", &training}, {"artist", &artist}};
    std::vector<Json> out;
    for (std::size_t cursor = 0; out.size() < target; ++cursor) {
        bool any_left = false;
        for (const auto& [name, list] : sources) {
            // The target can be reached in the middle of a round; without this check the mix could
            // end up two items too long.
            if (out.size() >= target) break;
            // A list that is used up or is not an array drops out while the longer ones go on
            // filling the mix.
            if (!list->is_array() || cursor >= list->size()) continue;
            any_left = true;
            const Json& item = (*list)[cursor];
            // A stray entry gives nothing but does not end the mix while real items follow.
            if (!item.is_object()) continue;
            // The item still belongs to its own lane's list, so the changes go to a copy. Fields
            // not set below carry over.
            Json copy = item;
            std::string id = sv::member_text(item, "id");
            // The cursor is shared by the three lists, so the list name keeps made-up ids apart:
            // "news-0" and "training-0".
            copy["id"] = id.empty() ? std::string(name) + "-" + std::to_string(cursor) : id;
            copy["section"] = "spotlight_mix";
            const std::string kind = lower_text(item, "template_kind");
            copy["template_kind"] = kind.empty() ? std::string(name) : kind;
            // Counts from 1 in output order and replaces any priority the item had in its own
            // list.
            copy["priority"] = static_cast<long long>(out.size()) + 1;
            const std::string tag = lower_text(item, "tag");
            const std::string topic = lower_text(item, "topic");
            copy["tag"] = tag.empty() ? std::string(name) : tag;
            copy["topic"] = topic.empty() ? std::string(name) : topic;
            out.push_back(std::move(copy));
        }
        // Once the cursor is past the end of every list nothing more can come; without this exit
        // the loop would not end when the lists hold too few items for the target.
        if (!any_left) break;
    }
    return out;
}

// The reference points into this object and is valid only as long as it lives. Any other index
// gives the mix.
const Json& TopicLists::lane(int index) const {
    switch (index) {
        case 1:
            return news;
        case 2:
            return training;
        case 3:
            return artist;
        default:
            return mix;
    }
}

// A row that is missing or not an array becomes an empty list, so later code can iterate without
// checking the type.
TopicLists topic_lists(const Json& layout) {
    TopicLists lists;
    const Json* rows = layout.is_object() && layout.contains("rows") && layout["rows"].is_object()
                           ? &layout["rows"]
                           : nullptr;
    auto list_of = [&](const char* key) {
        if (!rows || !rows->contains(key) || !(*rows)[key].is_array()) return Json::array();
        return (*rows)[key];
    };
    lists.mix = list_of("spotlight_mix");
    lists.news = list_of("news");
    lists.training = list_of("training");
    lists.artist = list_of("artist");
    // An empty mix stays empty; only a mix that has entries is considered for rebuilding.
    if (!lists.mix.empty()) {
        // Entries that are not objects do not count against this, so a mix made up only of those
        // is rebuilt too.
        bool all_generic = true;
        for (const Json& item : lists.mix)
            if (item.is_object() && !is_generic_mix_item(item)) all_generic = false;
        if (all_generic) {
            // A generic mix of three entries aims for eight, one of twelve for twelve.
            std::vector<Json> mix = rebuild_mix(lists.news, lists.training, lists.artist,
                                                std::max<std::size_t>(8, lists.mix.size()));
            // When the other lists yield nothing, the generic mix is kept rather than emptied.
            if (!mix.empty()) lists.mix = Json(mix);
        }
    }
    return lists;
}

// An item's own images come first and the pool only fills the places left, up to TOPIC_IMAGES.
// Missing texts get defaults before the payload is written, so card and payload agree.
std::vector<CardPlan> cards_from_layout_items(const std::string& section, const std::string& prefix,
                                              const Json& items, const std::vector<int>& widths,
                                              const std::vector<std::string>& pool, int copies) {
    // Pointers into items, which outlives this call. Dropping stray entries first keeps the
    // indexes used for ids, seeds and widths consecutive.
    std::vector<const Json*> objects;
    if (items.is_array())
        for (const Json& item : items)
            if (item.is_object()) objects.push_back(&item);
    std::vector<CardPlan> out;
    // Empty widths must end here, because the width lookup below divides by their count.
    if (objects.empty() || widths.empty()) return out;
    const int n = static_cast<int>(pool.size());
    for (int c = 0; c < std::max(2, copies); ++c) {
        for (int i = 0; i < static_cast<int>(objects.size()); ++i) {
            const Json& item = *objects[static_cast<std::size_t>(i)];
            CardPlan plan;
            plan.title = sv::member_text(item, "title");
            if (plan.title.empty()) plan.title = "Untitled";
            plan.subtitle = sv::member_text_or(item, "subline", "subtitle");
            plan.chip_left = lower_text(item, "tag");
            if (plan.chip_left.empty()) plan.chip_left = prefix;
            plan.chip_right = lower_text(item, "topic");
            if (plan.chip_right.empty()) plan.chip_right = "spotlight";

            std::vector<std::string> own;
            if (item.contains("image_urls") && item["image_urls"].is_array()) {
                for (const Json& url : item["image_urls"]) {
                    const std::string u = sv::as_text(url);
                    if (!u.empty()) own.push_back(u);
                }
            }
            const std::string image_url = sv::member_text(item, "image_url");
            // The single image_url is used only when image_urls gave no usable text.
            if (own.empty() && !image_url.empty()) own.push_back(image_url);
            for (const std::string& u : own) append_new(plan.images, u);
            if (n > 0) {
                // Index and copy shift the starting point, so neighbouring cards and repeated rows
                // tend to differ. For prefix "news", copy 1 and index 2 the seed is 22 + 17 + 4 =
                // 43; a pool of 12 then starts at 7 and continues with 0, 5 and 10.
                const int seed = i * 11 + c * 17 + static_cast<int>(prefix.size());
                const int start = seed % n;
                // Tries are capped as well as images, because a repeated name adds nothing and the
                // image count alone might never end the loop.
                for (int k = 0;
                     k < std::min(n, TOPIC_POOL_TRIES) && static_cast<int>(plan.images.size()) < TOPIC_IMAGES;
                     ++k)
                    append_new(plan.images, pool[static_cast<std::size_t>((start + 5 * k) % n)]);
            }
            // The pool loop stops at the limit, but an item's own list can be longer; its first
            // images are kept.
            if (plan.images.size() > TOPIC_IMAGES) plan.images.resize(TOPIC_IMAGES);

            plan.card_id = seeded_id(prefix, c, i);
            // Starting from the item keeps its other fields, while the values set below replace
            // its own.
            Json payload = item;
            const std::string id = sv::member_text(item, "id");
            // Unlike card_id this has no copy number, so all copies of an item share one payload
            // id.
            payload["id"] = id.empty() ? prefix + ":" + std::to_string(i) : id;
            payload["section"] = section;
            payload["title"] = plan.title;
            payload["subtitle"] = plan.subtitle;
            payload["chip_left"] = plan.chip_left;
            payload["chip_right"] = plan.chip_right;
            payload["image_url"] = plan.images.empty() ? image_url : plan.images.front();
            payload["image_urls"] = plan.images;
            const std::string kind = sv::member_text(item, "template_kind");
            payload["template_kind"] = kind.empty() ? prefix : kind;
            plan.payload = std::move(payload);
            // Widths repeat when there are more items: with five widths, index 6 takes the one at
            // index 1.
            plan.width = widths[static_cast<std::size_t>(i) % widths.size()];
            plan.interactive = true;
            out.push_back(std::move(plan));
        }
    }
    return out;
}

// Uses the same copy and index scheme as the topic cards, but the payload id is the card id and so
// differs from copy to copy.
std::vector<CardPlan> mock_cards(const std::string& section, const std::string& prefix,
                                 const std::vector<Definition>& rows, const std::vector<int>& widths,
                                 const std::vector<std::string>& pool, int copies) {
    std::vector<CardPlan> out;
    if (widths.empty()) return out;
    const int n = static_cast<int>(pool.size());
    for (int c = 0; c < std::max(2, copies); ++c) {
        for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
            const Definition& def = rows[static_cast<std::size_t>(i)];
            // For prefix "training", copy 1 and index 2 this is 26 + 19 + 8 = 53. A pool of 16
            // then starts at 5, and the three images come from 5, 12 and 3.
            const int seed = i * 13 + c * 19 + static_cast<int>(prefix.size());
            // Clamping makes sure that a card asks for at least one image.
            const int count = std::clamp(def.images, 1, 4);
            CardPlan plan;
            if (n == 0) {
                // Names of no image: the card shows as many grey tones and dots.
                for (int k = 0; k < count; ++k)
                    plan.images.push_back("mock-" + prefix + "-" + std::to_string(seed) + "-" +
                                          std::to_string(k));
            } else {
                const int start = seed % n;
                for (int k = 0;
                     k < std::min(n, BUILTIN_POOL_TRIES) && static_cast<int>(plan.images.size()) < count; ++k)
                    append_new(plan.images, pool[static_cast<std::size_t>((start + 7 * k) % n)]);
                if (plan.images.empty()) plan.images.push_back(pool[static_cast<std::size_t>(start)]);
            }
            plan.card_id = seeded_id(prefix, c, i);
            plan.title = def.title;
            plan.subtitle = def.subtitle;
            plan.chip_left = def.tag;
            plan.chip_right = def.topic;
            plan.payload = Json{{"id", plan.card_id},
                                {"section", section},
                                {"title", plan.title},
                                {"subtitle", plan.subtitle},
                                {"chip_left", plan.chip_left},
                                {"chip_right", plan.chip_right},
                                {"image_url", plan.images.empty() ? std::string() : plan.images.front()},
                                {"image_urls", plan.images}};
            plan.width = widths[static_cast<std::size_t>(i) % widths.size()];
            plan.interactive = true;
            out.push_back(std::move(plan));
        }
    }
    return out;
}

}  // namespace orvenmark::spotlight_rows
