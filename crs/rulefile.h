// The SecRule directives of a rule file, read as the engine reads them:
// physical lines joined at a trailing backslash, comment lines skipped,
// arguments in double quotes (a backslash keeps the next character, a
// quote included) or bare.  Chained rules stay with the rule that starts
// the chain, which holds the id.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace crsrx {

struct Rule {
    std::string variables;
    std::string op;          // operator text as written, e.g. "@rx ..." or "!@rx ..."
    std::string actions;
    std::string rx;          // the regex when the operator is @rx (or a bare regex)
    bool negated = false;
    bool isRx = false;
    std::vector<std::string> transforms;
};

struct Directive {
    std::string file;
    int line = 0;
    std::string id;          // of the chain's first rule
    std::vector<Rule> chain; // the rule and the rules chained to it
    std::string text;        // the directives as written, continuations included
};

inline std::vector<std::string> splitArgs(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
        if (i >= s.size()) break;
        std::string a;
        if (s[i] == '"') {
            for (i++; i < s.size() && s[i] != '"'; i++) {
                if (s[i] == '\\' && i + 1 < s.size()) a += s[i++];
                a += s[i];
            }
            i++;
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t') a += s[i++];
        }
        out.push_back(a);
    }
    return out;
}

inline std::string actionValue(const std::string &actions, const std::string &name)
{
    size_t p = 0;
    while ((p = actions.find(name + ":", p)) != std::string::npos) {
        if (p == 0 || actions[p - 1] == ',' || actions[p - 1] == ' ' || actions[p - 1] == '"') {
            size_t e = actions.find(',', p);
            std::string v = actions.substr(p + name.size() + 1, e == std::string::npos ? e : e - p - name.size() - 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\'')) v.pop_back();
            while (!v.empty() && (v.front() == ' ' || v.front() == '\'')) v.erase(0, 1);
            return v;
        }
        p++;
    }
    return "";
}

inline Rule parseRule(const std::string &joined)
{
    Rule r;
    std::vector<std::string> a = splitArgs(joined);
    if (a.size() > 1) r.variables = a[1];
    if (a.size() > 2) r.op = a[2];
    if (a.size() > 3) r.actions = a[3];
    std::string op = r.op;
    if (!op.empty() && op[0] == '!') { r.negated = true; op.erase(0, 1); }
    if (op.rfind("@rx ", 0) == 0) { r.isRx = true; r.rx = op.substr(4); }
    else if (op.empty() || op[0] != '@') { r.isRx = true; r.rx = op; }
    for (size_t p = 0; (p = r.actions.find("t:", p)) != std::string::npos; p += 2) {
        if (p > 0 && r.actions[p - 1] != ',' && r.actions[p - 1] != ' ') continue;
        size_t e = r.actions.find(',', p);
        std::string t = r.actions.substr(p + 2, e == std::string::npos ? e : e - p - 2);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        r.transforms.push_back(t);
    }
    return r;
}

inline bool chains(const Rule &r)
{
    for (size_t p = 0; (p = r.actions.find("chain", p)) != std::string::npos; p += 5) {
        bool startOk = p == 0 || r.actions[p - 1] == ',' || r.actions[p - 1] == ' ';
        size_t e = p + 5;
        bool endOk = e == r.actions.size() || r.actions[e] == ',' || r.actions[e] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

inline std::vector<Directive> readRuleFile(const std::string &path)
{
    std::vector<Directive> out;
    std::ifstream in(path);
    std::string line, joined, raw;
    int lineNo = 0, startLine = 0;
    bool open = false;   // the last rule read chains to the next
    while (std::getline(in, line)) {
        lineNo++;
        if (joined.empty()) {
            size_t f = line.find_first_not_of(" \t");
            if (f == std::string::npos || line[f] == '#') continue;
            startLine = lineNo;
        }
        raw += line + "\n";
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        size_t f = joined.find_first_not_of(" \t");
        if (joined.compare(f, 8, "SecRule ") == 0) {
            Rule r = parseRule(joined.substr(f));
            if (open && !out.empty()) {
                out.back().chain.push_back(r);
                out.back().text += raw;
            } else {
                Directive d;
                d.file = path;
                d.line = startLine;
                d.id = actionValue(r.actions, "id");
                d.chain.push_back(r);
                d.text = raw;
                out.push_back(d);
            }
            open = chains(r);
        } else {
            open = false;
        }
        joined.clear();
        raw.clear();
    }
    return out;
}

}  // namespace crsrx
