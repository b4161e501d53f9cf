// --expect: the texts a script waits for, in order, matched against what
// the port receives (the bytes as they came, before any map).
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace tool {

class Expectations {
  public:
    // ECMAScript regular expressions; a UsageError naming a bad one.
    explicit Expectations(const std::vector<std::string>& patterns);

    bool empty() const { return patterns_.empty(); }
    // Takes received bytes; true once every pattern has matched, in order.
    bool feed(const char* data, size_t size);
    bool done() const { return next_ == patterns_.size(); }
    // The pattern still waited for.
    const std::string& waitingFor() const { return sources_[next_]; }

  private:
    std::vector<std::regex> patterns_;
    std::vector<std::string> sources_;
    size_t next_ = 0;
    std::string window_; // received and not yet matched: at most kWindow bytes
};

} // namespace tool
