// The window program: the viewer with its production feeds (relay over QUIC or WebSocket, broker via the tunnel).
#include "shell/window_program.hpp"
#include "wiring/production_feeds.hpp"

int main(int argc, char** argv) {
  lv::gui::ProductionFeeds feeds;
  return lv::gui::run_window_program(argc, argv, feeds);
}
