#include "cli/render/choice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/render/theme.h"

namespace penlark::cli {
namespace {

// A pseudo-terminal: the list runs on the slave; the test types on the master and reads what
// the list drew.
class Pty {
 public:
  Pty() {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int Slave() const { return slave_; }

  // Types one key.
  void Type(std::string_view key) {
    ASSERT_EQ(write(master_, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  }
  // Types a key that redraws the list and waits (bounded) for the redraw, so that keys are never
  // merged into one read.
  void Move(std::string_view key, std::string_view redraw = "\x1b[3A") {
    const size_t before = Count(redraw);
    Type(key);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(redraw) == before && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    ASSERT_GT(Count(redraw), before) << "no redraw after a key";
  }
  size_t Count(std::string_view what) {
    const std::string& out = Output();
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }
  // Waits (bounded) until the output holds text: the list has taken the terminal and drawn.
  void WaitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Output().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    ASSERT_NE(Output().find(text), std::string::npos) << "never drawn: " << text;
  }
  void HangUp() {
    close(master_);
    master_ = -1;
  }
  void Drain() {
    if (master_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }
  const std::string& Output() {
    Drain();
    return out_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string out_;
};

// Waits (bounded) for a list's result.
template <class T>
T finish(std::future<T>& result) {
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return result.get();
}

const std::vector<MenuItem> kItems = {{"alpha", "first"}, {"beta", "second"}, {"gamma", "third"}};

class ChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseColor(true); }
  void TearDown() override { SetUseColor(false); }
};

TEST_F(ChoiceTest, Keys) {
  using K = ChoiceKey;
  struct Case {
    std::string Bytes;
    std::vector<K> Keys;
    std::string Rest = "";  // what waits for the next read
  };
  const Case cases[] = {
      {"\r", {K::Enter}},
      {"\n", {K::Enter}},
      {"q", {K::Cancel}},
      {"\x03", {K::Cancel}},
      {" ", {K::Space}},
      {"k", {K::Up}},
      {"j", {K::Down}},
      {"\x1b[A", {K::Up}},
      {"\x1b[B", {K::Down}},
      {"J", {K::Other}},
      {"Q", {K::Other}},
      // Keys typed quickly arrive in one read: each one counts, in order.
      {"jk", {K::Down, K::Up}},
      {"x\r", {K::Other, K::Enter}},
      {"\x1b[B\x1b[B ", {K::Down, K::Down, K::Space}},
      {"\x1b[B\x1b[B\x1b[B\x1b[B \r", {K::Down, K::Down, K::Down, K::Down, K::Space, K::Enter}},
      // Other sequences are one key each; Esc alone does not take the key after it.
      {"\x1b[1;5Cj", {K::Other, K::Down}},
      {"\x1bOAj", {K::Other, K::Down}},
      {"\x1bj", {K::Other, K::Down}},
      // A sequence cut by the end of the read waits for the rest.
      {"j\x1b[", {K::Down}, "\x1b["},
      {"j\x1b", {K::Down, K::Other}},
  };
  for (const auto& c : cases) {
    std::string rest = "stale";
    EXPECT_EQ(ParseChoiceKeys(c.Bytes, &rest), c.Keys) << c.Bytes;
    EXPECT_EQ(rest, c.Rest) << c.Bytes;
  }
  EXPECT_EQ(ParseChoiceKeys("\x1b["), std::vector<K>{K::Other});

  using Step = ChoiceList::Step;
  ChoiceList one(kItems, false);
  EXPECT_EQ(one.Apply(ChoiceKey::Up), Step::Redraw);  // already at the top: still redraws
  EXPECT_EQ(one.Apply(ChoiceKey::Space), Step::Ignore);
  EXPECT_EQ(one.Apply(ChoiceKey::Other), Step::Ignore);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(one.Apply(ChoiceKey::Down), Step::Redraw);
  EXPECT_EQ(one.Apply(ChoiceKey::Enter), Step::Done);
  EXPECT_EQ(one.Chosen(), std::vector<int>{2});

  ChoiceList many(kItems, true);
  EXPECT_EQ(many.Apply(ChoiceKey::Enter), Step::Ignore);  // nothing checked
  EXPECT_EQ(many.Apply(ChoiceKey::Space), Step::Redraw);
  EXPECT_EQ(many.Apply(ChoiceKey::Space), Step::Redraw);  // unchecked again
  EXPECT_EQ(many.Apply(ChoiceKey::Enter), Step::Ignore);
  many.Apply(ChoiceKey::Down);
  many.Apply(ChoiceKey::Down);
  many.Apply(ChoiceKey::Space);
  many.Apply(ChoiceKey::Up);
  many.Apply(ChoiceKey::Space);
  EXPECT_EQ(many.Apply(ChoiceKey::Enter), Step::Done);
  EXPECT_EQ(many.Chosen(), (std::vector<int>{1, 2}));
  EXPECT_EQ(many.Apply(ChoiceKey::Cancel), Step::Cancel);

  // Rows that start ticked are chosen by Enter alone and can be unticked; a list of one ignores them.
  std::vector<MenuItem> preset = kItems;
  preset[0].Checked = preset[2].Checked = true;
  ChoiceList ticked(preset, true);
  EXPECT_NE(ticked.Rows().find("[x]"), std::string::npos) << ticked.Rows();
  ticked.Apply(ChoiceKey::Space);
  EXPECT_EQ(ticked.Apply(ChoiceKey::Enter), Step::Done);
  EXPECT_EQ(ticked.Chosen(), std::vector<int>{2});
  ChoiceList single(preset, false);
  EXPECT_EQ(single.Apply(ChoiceKey::Enter), Step::Done);
  EXPECT_EQ(single.Chosen(), std::vector<int>{0});

  ChoiceList empty({}, false);
  EXPECT_EQ(empty.Apply(ChoiceKey::Enter), Step::Ignore);
  EXPECT_EQ(empty.Apply(ChoiceKey::Down), Step::Redraw);
}

TEST_F(ChoiceTest, SelectOneOnATerminal) {
  Pty pty;
  auto result = std::async(std::launch::async, [&] { return SelectOneOn(pty.Slave(), pty.Slave(), "Pick", kItems); });
  pty.WaitFor("gamma");
  for (const char* key : {"\x1b[B", "j", "j", "\x1b[A", "k", "j", "j"}) pty.Move(key);
  pty.Type("\r");
  auto r = finish(result);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 2);
  const std::string& out = pty.Output();
  EXPECT_NE(out.find("Pick"), std::string::npos);
  EXPECT_NE(out.find("(↑/↓ · Enter · q to cancel)"), std::string::npos);
  EXPECT_NE(out.find("\x1b[7m ❯ alpha      first \x1b[0m"), std::string::npos) << out;
}

TEST_F(ChoiceTest, SelectManyOnATerminal) {
  Pty pty;
  auto result =
      std::async(std::launch::async, [&] { return SelectManyOn(pty.Slave(), pty.Slave(), "Enable", kItems); });
  pty.WaitFor("gamma");
  for (const char* key : {" ", " ", "j", " ", "j", "j", " ", "\x1b[A", "\x1b[A", "\x1b[A", " ", " "}) {
    pty.Move(key);
  }
  pty.Type("\n");
  auto r = finish(result);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<int>{1, 2}));
  EXPECT_NE(pty.Output().find("[x]"), std::string::npos);
  EXPECT_NE(pty.Output().find("(↑/↓ · Space · Enter · q)"), std::string::npos);
}

// Down Down Space written in one burst (one read) moves twice and checks the third item; an
// arrow split across two writes still counts once.
TEST_F(ChoiceTest, KeysOfOneBurstAllCount) {
  Pty pty;
  auto result = std::async(std::launch::async,
                           [&] { return SelectManyOn(pty.Slave(), pty.Slave(), "Enable", kItems); });
  pty.WaitFor("gamma");
  pty.Move("\x1b[B\x1b[B ");
  pty.WaitFor("[x] gamma");
  pty.Type("\x1b[");
  pty.Move("A");
  pty.Move(" ");
  pty.Type("\r");
  auto r = finish(result);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<int>{1, 2}));
}

TEST_F(ChoiceTest, CancellingAndEndOfInput) {
  for (const char* key : {"q", "\x03"}) {
    Pty pty;
    auto result = std::async(std::launch::async, [&] { return SelectOneOn(pty.Slave(), pty.Slave(), "T", kItems); });
    pty.WaitFor("gamma");
    pty.Type(key);
    auto r = finish(result);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrSelectionCancelled));
  }
  // A terminal that goes away ends the list instead of leaving it spinning.
  Pty pty;
  auto result = std::async(std::launch::async, [&] { return SelectManyOn(pty.Slave(), pty.Slave(), "T", kItems); });
  pty.WaitFor("gamma");
  pty.Move("j");
  pty.HangUp();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get().has_value());
}

TEST_F(ChoiceTest, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto r = SelectOneOn(fds[0], fds[1], "T", kItems);
  EXPECT_FALSE(r.has_value());
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);  // nothing drawn
  close(fds[0]);
}

TEST_F(ChoiceTest, LabelsAreShownNotObeyed) {
  SetUseColor(false);
  Pty pty;
  const std::vector<MenuItem> items = {{"model\x1b]52;c;aGk=\x07", "desc\x1b[2J"}, {"漢字", "wide"}};
  auto result = std::async(std::launch::async, [&] { return SelectOneOn(pty.Slave(), pty.Slave(), "T", items); });
  pty.WaitFor("wide");
  pty.Type("\r");
  ASSERT_TRUE(finish(result).has_value());
  const std::string& out = pty.Output();
  EXPECT_NE(out.find(" ❯ model^[]52;c;aGk=^G desc^[[2J "), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
  // Colour off: no reverse or dim; a wide label is padded by columns, so its description starts
  // in the same column as the others'.
  EXPECT_EQ(out.find("\x1b[7m"), std::string::npos);
  EXPECT_NE(out.find("\r\x1b[K   漢字       wide\r\n"), std::string::npos) << out;
}

TEST_F(ChoiceTest, Boxed) {
  SetUseColor(false);
  EXPECT_EQ(Boxed({}), "╭──╮\n╰──╯\n");
  EXPECT_EQ(Boxed({"ab", "漢"}), "╭────╮\n│ ab │\n│ 漢 │\n╰────╯\n");
  SetUseColor(true);
  const std::string boxed = Boxed({Bold("x"), "yy"});
  EXPECT_NE(boxed.find(Bold("x") + "  "), std::string::npos);
}

}  // namespace
}  // namespace penlark::cli
