// Temporary weak placeholders so the programs link while modules land one by one.
#include "common/deliver.h"
#include "common/spool.h"
#include "rook/poll.h"

namespace kiv {

__attribute__((weak)) void deliver(std::string_view, std::string_view, std::string_view) {}
__attribute__((weak)) Result<std::vector<SpoolMessage>> peek_messages(
    std::string_view, const std::filesystem::path&) {
  return Error{1, "not built yet"};
}
__attribute__((weak)) Status enqueue_message(std::string_view, const std::filesystem::path&,
                                             std::string_view, std::string_view) {
  return Error{1, "not built yet"};
}
__attribute__((weak)) PollEnding run_poll(const PollOptions&) { return {PollEnd::once, 0}; }

}  // namespace kiv
