// Frames a perch's listener took while its host could not be shown them: kept in the spool.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "common/listener.h"
#include "common/perch_id.h"
#include "common/spool.h"
#include "journal/journal.h"

namespace kiv {

// Stores the frames in `id`'s spool in one transaction, acknowledges them to their senders, and
// records in the journal that they wait there (write_soon: the record does not hold the
// senders back). On a spool error nothing is acknowledged: the senders store the messages
// themselves.
Status store_frames(const PerchId& id, SpoolConnection& spool, JournalWriter& journal,
                    std::vector<ReceivedFrame>& frames);

}  // namespace kiv
