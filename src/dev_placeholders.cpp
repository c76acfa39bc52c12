// Temporary weak placeholders so the programs link while modules land one by one.
#include "rook/poll.h"

namespace kiv {

__attribute__((weak)) PollEnding run_poll(const PollOptions&) { return {PollEnd::once, 0}; }

}  // namespace kiv
