// Temporary weak placeholders so the programs link while modules land one by one.
#include "common/deliver.h"
#include "rook/poll.h"

namespace kiv {

__attribute__((weak)) void deliver(std::string_view, std::string_view, std::string_view) {}
__attribute__((weak)) PollEnding run_poll(const PollOptions&) { return {PollEnd::once, 0}; }

}  // namespace kiv
