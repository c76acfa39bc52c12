// Who may speak as a perch. A message that names perch `a` as its sender is verified when the
// system names its sending process as a's poll loop, or as a process that descends from the loop
// or from the host that started it (its info record's parent: the claude ancestor the loop
// found, else the process that ran it). A host every session descends from (PID 1, a session
// manager) vouches for no one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/perch_id.h"

namespace kiv {

class RegistryReader;

// Who vouches for a process that speaks as a perch: nobody, the perch's loop (the process is the
// loop, or descends from it), or the host that started the loop.
enum class Voucher { none, loop, host };

// Who vouches for process `pid` speaking as `claimed` in the home of `rookery`: reads the
// perch's registry row (through `registry`, a reader of that rookery's registry kept open by
// the caller, when given), its info record and the lineage of both processes. None for a perch
// without a live loop, and whenever something cannot be read. Any thread (one at a time for a
// given `registry`).
Voucher sender_voucher(const std::filesystem::path& rookery, const PerchId& claimed, uint32_t pid,
                       RegistryReader* registry = nullptr);

// sender_voucher(...) != Voucher::none.
bool sender_vouched(const std::filesystem::path& rookery, const PerchId& claimed, uint32_t pid);

// True when the executable `exe_name` names a process every session of a machine descends from
// (an init system, a session or terminal manager), which therefore vouches for no one.
bool is_session_manager(std::string_view exe_name);

}  // namespace kiv
