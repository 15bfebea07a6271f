// Test runner: answers each command by the first matching rule and records every argument
// vector, so tests check exact VBoxManage commands without VirtualBox.
#ifndef TARVANE_VM_FAKE_CHILD_RUNNER_H
#define TARVANE_VM_FAKE_CHILD_RUNNER_H

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vm/child_runner.h"

struct FAKE_REPLY {
  std::string output;
  CHILD_OUTCOME outcome;
  std::function<void()> effect;  // runs before the reply is given (e.g. writes VBox.log)

  FAKE_REPLY(std::string text = "", CHILD_OUTCOME result = started_normally(), std::function<void()> action = {})
      : output(std::move(text)), outcome(result), effect(std::move(action)) {}

  static CHILD_OUTCOME started_normally() {
    CHILD_OUTCOME o;
    o.started = true;
    return o;
  }
};

class FAKE_CHILD_RUNNER : public CHILD_RUNNER {
 public:
  FAKE_CHILD_RUNNER() { previous_ = install_child_runner(this); }
  ~FAKE_CHILD_RUNNER() override { install_child_runner(previous_); }
  FAKE_CHILD_RUNNER(const FAKE_CHILD_RUNNER&) = delete;
  FAKE_CHILD_RUNNER& operator=(const FAKE_CHILD_RUNNER&) = delete;

  // Commands whose arguments after "VBoxManage -q", joined by blanks, start with prefix get
  // these replies in turn; the last one repeats. Later rules are tried first.
  void answer(const std::string& prefix, std::vector<FAKE_REPLY> replies) {
    rules_.push_front(RULE{prefix, std::move(replies), 0});
  }
  void answer(const std::string& prefix, const std::string& output) { answer(prefix, {FAKE_REPLY(output)}); }

  CHILD_OUTCOME run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    double time_limit, std::string& output) override {
    argvs.push_back(argv);
    std::vector<std::string> rest(argv.size() > 2 ? argv.begin() + 2 : argv.end(), argv.end());
    commands.push_back(rest);
    last_environment = environment;
    last_time_limit = time_limit;
    std::string joined = join(rest);
    output.clear();
    for (RULE& rule : rules_) {
      if (joined.compare(0, rule.prefix.size(), rule.prefix) != 0 || rule.replies.empty()) continue;
      const FAKE_REPLY& reply = rule.replies[rule.next < rule.replies.size() ? rule.next : rule.replies.size() - 1];
      ++rule.next;
      if (reply.effect) reply.effect();
      output = reply.output;
      return reply.outcome;
    }
    return FAKE_REPLY::started_normally();
  }

  static std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  }
  // The recorded commands whose joined arguments start with prefix.
  std::vector<std::vector<std::string>> matching(const std::string& prefix) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& command : commands) {
      if (join(command).compare(0, prefix.size(), prefix) == 0) found.push_back(command);
    }
    return found;
  }

  std::vector<std::vector<std::string>> argvs;     // whole vectors, "VBoxManage" "-q" included
  std::vector<std::vector<std::string>> commands;  // the arguments after "-q"
  std::vector<std::string> last_environment;
  double last_time_limit = 0;

 private:
  struct RULE {
    std::string prefix;
    std::vector<FAKE_REPLY> replies;
    size_t next;
  };
  std::deque<RULE> rules_;
  CHILD_RUNNER* previous_;
};

#endif
