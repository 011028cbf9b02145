#pragma once
// What the Spotlight page's static welcome, topic and built-in rows hold: the four lanes' values,
// the built-in row definitions, the rebuilt generic mix and one plan per card. Widget-free; the
// page turns each plan into a card.
#include "support/json_io.h"

#include <string>
#include <vector>

namespace orvenmark::spotlight_rows {

using support::Json;

inline constexpr int CARD_HEIGHT = 404;
inline constexpr int WELCOME_MIN_WIDTH = 342;
inline constexpr int WELCOME_SUBTITLE_MAX_HEIGHT = 86;
inline constexpr int TOPIC_IMAGES = 4;
inline constexpr int TOPIC_POOL_TRIES = 12;
inline constexpr int BUILTIN_POOL_TRIES = 16;

struct Lane {
    const char* section;
    const char* prefix;
    std::vector<int> widths;  // topic and built-in cards
    int copies;
    std::vector<int> welcome_widths;  // static welcome rows
};
// The four lanes in page order: mix, news, training, artist.
const std::vector<Lane>& lanes();

struct Definition {
    const char* title;
    const char* subtitle;
    const char* tag;
    const char* topic;
    int images;
};
// The eight built-in definitions of a lane (0 mix, 1 news, 2 training, 3 artist).
std::vector<Definition> definitions(int lane);

struct CardPlan {
    std::string card_id;
    std::string title;
    std::string subtitle;
    std::string chip_left;
    std::string chip_right;
    std::vector<std::string> images;
    Json payload;  // null for a card without one
    int width = 0;
    bool interactive = false;
    bool placeholder = false;
    bool welcome = false;
};

// Static welcome rows: max(2, copies) copies of the widths; index 0 is the welcome card when asked.
std::vector<CardPlan> static_carousel_cards(const std::string& prefix, const std::vector<int>& widths,
                                            int copies, bool include_welcome = false);

// An item that only says "mix" about itself (its tag or topic is blank or generic).
bool is_generic_mix_item(const Json& item);
// The mix made from the news, training and artist lists, up to target items.
std::vector<Json> rebuild_mix(const Json& news, const Json& training, const Json& artist, std::size_t target);

struct TopicLists {
    Json mix = Json::array(), news = Json::array(), training = Json::array(), artist = Json::array();
    bool all_empty() const { return mix.empty() && news.empty() && training.empty() && artist.empty(); }
    const Json& lane(int index) const;
};
// The layout's four lists, the mix rebuilt when every object in it is generic.
TopicLists topic_lists(const Json& layout);

std::vector<CardPlan> cards_from_layout_items(const std::string& section, const std::string& prefix,
                                              const Json& items, const std::vector<int>& widths,
                                              const std::vector<std::string>& pool, int copies = 3);
std::vector<CardPlan> mock_cards(const std::string& section, const std::string& prefix,
                                 const std::vector<Definition>& rows, const std::vector<int>& widths,
                                 const std::vector<std::string>& pool, int copies = 3);

}  // namespace orvenmark::spotlight_rows
