// Regular expressions for the tests, instantiated once for all of them:
// std::regex costs seconds of compile time in every file that expands it.
#pragma once

#include <memory>
#include <string>
#include <vector>

// An ECMAScript regular expression, compiled once.
class text_pattern
{
  public:
    explicit text_pattern(const std::string &pattern);
    ~text_pattern();

    // Whether the pattern matches somewhere in `text` (search) or the whole
    // of it (match); `groups`, where given, receives the match and then each
    // group, or nothing where there is no match.
    bool search(const std::string &text, std::vector<std::string> *groups = nullptr) const;
    bool match(const std::string &text, std::vector<std::string> *groups = nullptr) const;
    // `text` with every match replaced by `with`.
    std::string replace(const std::string &text, const std::string &with) const;

  private:
    struct compiled_type;
    std::unique_ptr<compiled_type> compiled;
};
