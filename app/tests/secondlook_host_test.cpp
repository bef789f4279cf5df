// The Gemini verifier inside the real somnara program, against a fake Gemini on 127.0.0.1.
#include "common/json_file.hpp"
#include "common/process.hpp"

#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace somnara;
using somnara::testing::FakeHttpService;
using somnara::testing::FakeResponse;
using somnara::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kKey = "AIzaSyHostTest0123456789abcdefghijklmnop";  // 39 characters

Record answer(const std::string& text) {
  Record part{{"text", text}};
  Record content{{"role", "model"}, {"parts", Record::array({part})}};
  return Record{{"candidates", Record::array({Record{{"content", content}}})}};
}

std::unique_ptr<ChildProcess> start(const fs::path& home, const FakeHttpService& gemini) {
  fs::create_directories(home);
  write_json_atomic(home / "config.json",
                    somnara::testing::offline_settings(Record{{"web_port", somnara::testing::free_port()},
                                                              {"gemini_api_key", kKey},
                                                              {"gemini_api_base_url", gemini.base_url()}}),
                    2, 0600);
  std::string err;
  auto c = ChildProcess::spawn({somnara::testing::host_binary(), "--home", home.string()}, {.pipe_stdout = true}, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

// Stops the program and returns everything it printed.
std::vector<std::string> stop_and_collect(ChildProcess& c) {
  c.signal(SIGTERM);
  std::vector<std::string> lines;
  std::string line;
  while (c.read_line(line, somnara::testing::scaled(10))) lines.push_back(line);
  EXPECT_TRUE(c.wait_for(somnara::testing::scaled(10)));
  EXPECT_EQ(c.exit_status(), 0);
  return lines;
}

}  // namespace

TEST(SomnaraGemini, ProbesTheKeyAtStartAndCountsIt) {
  FakeHttpService gemini;
  gemini.on_json("POST", "/v1beta/models/[^/]+:generateContent", answer("Sẵn sàng bảo vệ bé!"));
  TempDir d;
  auto c = start(d / "home", gemini);
  ASSERT_TRUE(c);
  ASSERT_TRUE(gemini.wait_for_requests(1, 15));
  const auto req = gemini.requests()[0];
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(req.header("x-goog-api-key"), kKey);
  const Record body = req.json();
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
            "Trả lời ngắn gọn 1 câu tiếng Việt: API Google Gemini đang còn hạn và sẵn sàng bảo vệ bé!");
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "text/plain");
  EXPECT_DOUBLE_EQ(body["generationConfig"]["temperature"].get<double>(), 0.1);

  const fs::path usage = d / "home" / "logs" / "gemini_usage.json";
  ASSERT_TRUE(somnara::testing::wait_until([&] { return read_json_file(usage).ok(); }, 10));
  const Record u = read_json_file(usage).value;
  EXPECT_EQ(u["calls_today"], 1);
  EXPECT_EQ(u["calls_by_type"]["health_probe"], 1);

  for (const std::string& line : stop_and_collect(*c)) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  EXPECT_EQ(gemini.request_count(), 1u);
}

// The program ends while Gemini still holds its answer (it never waits for it).
TEST(SomnaraGemini, StopsAtOnceWhileGeminiHoldsItsAnswer) {
  FakeHttpService gemini;
  somnara::testing::AnswerGate held;
  gemini.on("POST", "/v1beta/models/[^/]+:generateContent", [hold = held.waiter()](const somnara::testing::RecordedRequest&) {
    hold();
    return FakeResponse::json(answer("muộn"));
  });
  TempDir d;
  auto c = start(d / "home", gemini);
  ASSERT_TRUE(c);
  ASSERT_TRUE(gemini.wait_for_requests(1, 15));
  stop_and_collect(*c);  // ends with exit status 0 while the answer is still held
}
