/*
 * Builds the shared back-end record from start-up values; the book starts with an empty symbol.
 */
#include "app/app_state.hpp"

namespace lv::gui {

AppState::AppState(const InitialState& init)
    : ibkr_rows(init.ibkr_rows),
      depth(init.depth),
      luld_enabled(init.luld_enabled),
      book(book::OrderBook("")),
      settings(init.settings) {}

}  // namespace lv::gui
