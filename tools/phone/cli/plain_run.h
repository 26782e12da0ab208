#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "vexa_remote_net/connection.h"

namespace vexa_phone::cli {

// What a run without --session or --mocap was asked: frames on one stream, datagrams, and how long
// to listen.
struct PlainAsked {
  std::vector<std::string> frames;
  std::vector<std::string> datagrams;
  std::chrono::milliseconds wait{0};
};

// On an established connection: prints the exported keying material, sends the frames and
// datagrams, prints what comes back for `wait`, waits for the PC to acknowledge the frames and
// closes. kFailed, said, when something could not be sent, the PC did not take the frames or it
// closed the connection meanwhile; else kDone.
int run_plain(asio::io_context& io, vexa_remote_net::Connection& connection, const PlainAsked& asked);

}  // namespace vexa_phone::cli
