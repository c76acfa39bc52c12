#include "rook/scheduled.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "common/rookery.h"
#include "rook/new_alarm.h"
#include "rook/perches.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::perch;
using testing_support::read_file;
using testing_support::TempHome;

std::vector<std::string> ids_of(const std::vector<ScheduledMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

// Messages sent later wait in their recipients' alarm files beside the alarms, which stay
// apart from them: listed due first, for or from a perch, and withdrawn one by one.
TEST(Scheduled, KeptListedAndWithdrawnBesideTheAlarms) {
  TempHome h;
  EXPECT_TRUE(scheduled_messages()->empty());
  EXPECT_FALSE(fs::exists(h.home()));
  ASSERT_TRUE(new_alarm(perch("b"), 2000000500, "b's own alarm"));
  auto later = schedule_message(perch("b"), "a", "from a", 2000000100);
  auto sooner = schedule_message(perch("c"), "", "from no one", 2000000050);
  auto last = schedule_message(perch("b"), "c", "from c", 2000000200);
  ASSERT_TRUE(later && sooner && last);
  EXPECT_TRUE(is_send_id(later->id)) << later->id;
  EXPECT_EQ(std::set<std::string>({later->id, sooner->id, last->id}).size(), 3u);

  const std::vector<ScheduledMessage> all = *scheduled_messages();
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{sooner->id, later->id, last->id}));
  EXPECT_EQ(all[1].to, "b");
  EXPECT_EQ(all[1].from, "a");
  EXPECT_EQ(all[1].at, 2000000100);
  EXPECT_EQ(all[1].body, "from a");
  EXPECT_EQ(ids_of(*scheduled_messages(perch("b"))),
            (std::vector<std::string>{later->id, last->id}));
  EXPECT_EQ(ids_of(*scheduled_messages(perch("c"))),
            (std::vector<std::string>{sooner->id, last->id}));
  EXPECT_TRUE(scheduled_messages(perch("nobody"))->empty());

  // An entry of the alarm file whose keys a reader that knows no messages sent later still
  // takes for an alarm of the message's text.
  const auto file = nlohmann::ordered_json::parse(read_file(alarm_path(perch("b"))));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[1], nlohmann::ordered_json::parse(
                         R"({"epoch":2000000100,"message":"from a","purpose":"from a","id":")" +
                         later->id + R"(","from":"a"})"));
  EXPECT_EQ(pending_alarms(perch("b")), (std::vector<Alarm>{{2000000500, "b's own alarm"}}));

  Result<ScheduledMessage> gone = cancel_scheduled(later->id);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->body, "from a");
  EXPECT_EQ(ids_of(*scheduled_messages()), (std::vector<std::string>{sooner->id, last->id}));
  for (const std::string& id : {later->id, std::string("0123abcd")}) {
    Result<ScheduledMessage> again = cancel_scheduled(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::not_found);
  }
  EXPECT_EQ(pending_alarms(perch("b")), (std::vector<Alarm>{{2000000500, "b's own alarm"}}));
}

// Only an entry in the form kiv writes is a message sent later; any other reaches the perch as
// an alarm of its text, as an older reader delivers it, rather than from a sender it names.
TEST(Scheduled, OnlyAWellFormedEntryIsAMessageSentLater) {
  struct Case {
    const char* element;
    bool later;
  } cases[] = {
      {R"({"epoch":5,"message":"m","id":"0123abcd","from":"a"})", true},
      {R"({"epoch":5,"message":"m","id":"0123abcd","from":""})", true},
      {R"({"epoch":5,"message":"m","id":"0123abcd"})", true},
      {R"({"epoch":5,"message":"m","id":"0123ABCD","from":"a"})", false},
      {R"({"epoch":5,"message":"m","id":"0123abc","from":"a"})", false},
      {R"({"epoch":5,"message":"m","id":12345678,"from":"a"})", false},
      {R"({"epoch":5,"message":"m","id":"0123abcd","from":"a/b"})", false},
      {R"({"epoch":5,"message":"m","id":"0123abcd","from":".."})", false},
  };
  for (const Case& c : cases) {
    auto alarms = parse_alarms_text(std::string("[") + c.element + "]");
    ASSERT_TRUE(alarms && alarms->size() == 1) << c.element;
    EXPECT_EQ((*alarms)[0].send.has_value(), c.later) << c.element;
    EXPECT_EQ((*alarms)[0].message, "m");
  }
}

}  // namespace
}  // namespace kiv
