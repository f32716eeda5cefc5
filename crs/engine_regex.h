// A regular expression compiled and matched the way libmodsecurity 3.0.9
// runs the @rx operator when built against PCRE2: PCRE2_DOTALL |
// PCRE2_MULTILINE (an inline "(?i)" is left to PCRE2), JIT-compiled, matched
// with JIT when that worked and with the interpreter otherwise (also when
// a JIT match runs out of its stack: measured through the engine, a subject
// that exhausts JIT's default 32 KiB stack is still matched), and neither
// with a match context: PCRE2's default match and depth limits.  A negative
// result of pcre2_match (no match, or any error: a stack or heap limit
// reached) is no match.  Captures are the ones the engine keeps: groups
// 0 .. rc-1 that were set.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace crsrx {

struct Capture {
    int group;
    size_t start, len;
    bool operator==(const Capture &o) const
    {
        return group == o.group && start == o.start && len == o.len;
    }
};

class EngineRegex {
public:
    explicit EngineRegex(const std::string &pattern)
    {
        int err = 0;
        PCRE2_SIZE off = 0;
        const std::string &p = pattern.empty() ? kAny : pattern;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.c_str()), PCRE2_ZERO_TERMINATED,
                              PCRE2_DOTALL | PCRE2_MULTILINE, &err, &off, nullptr);
        if (!code_) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            error_ = std::string(reinterpret_cast<char *>(buf)) + " at offset " + std::to_string(off);
            return;
        }
        jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
        md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~EngineRegex()
    {
        pcre2_match_context_free(mc_);
        pcre2_match_data_free(md_);
        pcre2_code_free(code_);
    }
    EngineRegex(const EngineRegex &) = delete;
    EngineRegex &operator=(const EngineRegex &) = delete;

    bool ok() const { return code_ != nullptr; }
    bool jit() const { return jit_; }
    const std::string &error() const { return error_; }

    // Not what the engine does: a lower match limit, so that a test can stop
    // a regex that backtracks on a long subject early (it then answers with
    // PCRE2_ERROR_MATCHLIMIT, which such a test reads as "gave up").
    void limitMatch(uint32_t limit)
    {
        if (!mc_) mc_ = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(mc_, limit);
    }

    // pcre2's own result: > 0 a match, PCRE2_ERROR_NOMATCH, or an error
    int rawMatch(const std::string &s) const
    {
        auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
        if (jit_) {
            int rc = pcre2_jit_match(code_, subject, s.size(), 0, 0, md_, mc_);
            // the engine asks the interpreter again when JIT ran out of stack
            if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
        }
        return pcre2_match(code_, subject, s.size(), 0, PCRE2_NO_JIT, md_, mc_);
    }

    // the engine's answer: match or not, and the captures it keeps
    bool match(const std::string &s, std::vector<Capture> *caps = nullptr, int *raw = nullptr) const
    {
        int rc = rawMatch(s);
        if (raw) *raw = rc;
        if (caps) caps->clear();
        if (rc <= 0) return false;
        if (caps) {
            PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md_);
            for (int i = 0; i < rc; i++) {
                if (ov[2 * i + 1] > s.size()) continue;  // an unset group
                caps->push_back({ i, ov[2 * i], ov[2 * i + 1] - ov[2 * i] });
            }
        }
        return true;
    }

private:
    inline static const std::string kAny = ".*";
    pcre2_code *code_ = nullptr;
    pcre2_match_data *md_ = nullptr;
    pcre2_match_context *mc_ = nullptr;
    bool jit_ = false;
    std::string error_;
};

}  // namespace crsrx
