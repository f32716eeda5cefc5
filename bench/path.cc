// The in-process path cost of the module.
//
// The same transactions run two ways, alternating in batches in one run:
//   raw     straight through the engine's msc_ calls, in the order and with
//           the intervention checks that the module makes: the lower bound;
//   module  through quorvane.so loaded by the host core, every hook point in
//           the order a host runs them.
// Both run on the engine and rule set that the module built: two copies of
// the Core Rule Set differ in speed by a few percent from where they lie in
// memory alone (--own-engine shows it), more than the module costs.
// Two transactions make one round: a clean GET with six headers and a 2 KB
// HTML response, and a 2 KB urlencoded form POST with the same response.
// Each is measured for the Core Rule Set (paranoia level 1, blocking) and
// for an empty rule set (body access on, no rule).  The figures are medians
// over the batches; the last line is
//   ratio module/raw: crs=X.XXX empty=Y.YYY
//
// With --only raw|module the program runs one path for a fixed number of
// rounds inside qv_measured_raw / qv_measured_module, for callgrind's
// --toggle-collect (bench/callgrind).

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include "core.h"
#include "records.h"     // the module's own records, to read them as it lays them out

using namespace modsecurity;

namespace {

// The setup file is included before the rules because the Core Rule Set's rules read the settings
// that it makes. The same text goes to the module as a parameter and, with an own engine, to
// msc_rules_add, so both paths load the same rules.
const char kCrsRules[] =
    "SecRuleEngine On\n"
    "SecRequestBodyAccess On\n"
    "SecResponseBodyAccess On\n"
    "Include /etc/modsecurity/crs/crs-setup.conf\n"
    "Include /usr/share/modsecurity-crs/rules/*.conf\n";

// The same three switches as above without the Include lines, so the engine still handles both
// bodies and what differs between the two sets is the rules alone.
const char kEmptyRules[] =
    "SecRuleEngine On\n"
    "SecRequestBodyAccess On\n"
    "SecResponseBodyAccess On\n";

// ---- the transactions ------------------------------------------------------

struct Txn {
    const char  *name;
    std::string  method, path, query;   // query without "?"
    // Kept ready-made so that the timed raw loop does not have to join strings.
    std::string  uri;                   // path?query, as the engine gets it
    hostcore::Headers reqHeaders;
    // Empty means no body: the raw path then skips the append call and the session gets no body
    // data.
    std::string  reqBody;
    hostcore::Headers respHeaders;
    std::string  respBody;
};

// Builds a text of exactly size bytes by repeating unit between head and tail. With head "ab",
// unit "xyz", tail "!" and size 7, the loop stops at "abxyzxyz", which is cut to "abxyzx" and
// closed to "abxyzx!". The tail must not be longer than size, or the subtraction wraps round, and
// unit must not be empty, or the loop may not end.
std::string
filled(const std::string &head, const std::string &unit, const std::string &tail, size_t size)
{
    std::string s = head;
    while (s.size() + tail.size() < size) {
        s += unit;
    }
    // As a rule this cuts, since the loop has already reached the wanted length; the cut may fall
    // in the middle of a unit.
    s.resize(size - tail.size(), ' ');
    return s + tail;
}

hostcore::Headers
responseHeaders()
{
    // The length is a literal and has to match the 2048 that responseBody() asks for; change both
    // together.
    return { { "Content-Type", "text/html; charset=utf-8" },
             { "Content-Length", "2048" },
             { "Cache-Control", "no-cache" },
             { "Date", "Mon, 21 Dec 2026 12:00:00 GMT" } };
}

std::string
responseBody()
{
    return filled("<!DOCTYPE html>\n<html><head><title>Catalogue</title></head><body>\n",
                  "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
                  "eiusmod tempor incididunt ut labore et dolore magna aliqua.</p>\n",
                  "</body></html>\n", 2048);
}

Txn
getTxn()
{
    Txn t;
    t.name = "GET";
    t.method = "GET";
    t.path = "/catalogue/item.html";
    t.query = "id=42&sort=price";
    t.reqHeaders = {
        { "Host", "bench.example" },
        { "User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0" },
        { "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8" },
        { "Accept-Language", "en-US,en;q=0.5" },
        { "Accept-Encoding", "gzip, deflate" },
        { "Connection", "keep-alive" },
    };
    t.respHeaders = responseHeaders();
    t.respBody = responseBody();
    // Must equal what Module::session() joins from path and query, so that both paths inspect the
    // same URI.
    t.uri = t.path + "?" + t.query;
    return t;
}

Txn
postTxn()
{
    Txn t;
    t.name = "POST";
    t.method = "POST";
    t.path = "/account/profile";
    std::string body;
    // The first field takes 46 bytes and each later one 47 with its "&", so the loop ends after 44
    // fields at 46 + 43 * 47 = 2067 bytes. The first one has no "&", which would otherwise open
    // the form with an empty parameter.
    for (int i = 0; body.size() < 2048; i++) {
        char field[96];
        snprintf(field, sizeof(field), "%sfield%02d=lorem+ipsum+dolor+sit+amet+consectetur",
                 i == 0 ? "" : "&", i);
        body += field;
    }
    // Cuts the 19 bytes too many out of the last value; the fill character is not needed, as the
    // loop never ends below 2048.
    body.resize(2048, 'a');
    t.reqBody = body;
    // Set after the resize, so that Content-Length gives the final size of the body.
    t.reqHeaders = {
        { "Host", "bench.example" },
        { "User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0" },
        { "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8" },
        { "Content-Type", "application/x-www-form-urlencoded" },
        { "Content-Length", std::to_string(body.size()) },
        { "Connection", "keep-alive" },
    };
    t.respHeaders = responseHeaders();
    t.respBody = responseBody();
    t.uri = t.path;
    return t;
}

// ---- (a) the engine alone --------------------------------------------------

int g_engineLines = 0;   // engine log lines: a clean transaction has none

// The engine calls this for its log lines when Raw::open() has installed it. On an engine borrowed
// from the module it is not installed here, and check() looks in the host's log instead.
void
countLine(void *, const void *data)
{
    if (data != nullptr) {
        g_engineLines++;
    }
}

// Asks the engine whether a rule wants to step in, and turns the answer into a status: 200 means
// carry on, anything else ends the transaction in phases(). Every field is set first because the
// engine fills in just those that it has something for.
int
intervened(Transaction *t)
{
    ModSecurityIntervention it;
    it.status = 200;
    it.pause = 0;
    it.url = nullptr;
    it.log = nullptr;
    it.disruptive = 0;
    if (msc_intervention(t, &it) == 0) {
        return 200;
    }
    // The engine allocates both strings and leaves them to the caller; free() accepts the null
    // that stays where one was not set.
    free(it.url);
    free(it.log);
    return it.status;
}

// Runs transactions directly on the engine. It either borrows the module's engine and rule set
// through attach() or owns a pair made by open(), and owned_ decides whether close() releases
// them. run() reads the members without changing them and keeps its transaction local, which lets
// several threads share one object.
class Raw {
public:
    ~Raw() { close(); }

    // The engine and rule set that the module built, so that both paths
    // run the very same rules in the same memory.
    void attach(ModSecurity *ms, RulesSet *rules) {
        // Releases an engine of its own before the pointers are overwritten, and leaves owned_
        // false for the borrowed ones.
        close();
        ms_ = ms;
        rules_ = rules;
    }
    // An engine and rule set of its own (--own-engine).
    bool open(const char *rules) {
        close();
        ms_ = msc_init();
        msc_set_connector_info(ms_, "qv_bench_path raw");
        msc_set_log_cb(ms_, countLine);
        rules_ = msc_create_rules_set();
        // Set before the rules are loaded, so that close() also releases the engine and rule set
        // when the rules are refused.
        owned_ = true;
        const char *err = nullptr;
        // A negative result means that the rules were refused; the message then belongs to the
        // caller, who frees it.
        if (msc_rules_add(rules_, rules, &err) < 0) {
            fprintf(stderr, "engine refused the rules: %s\n", err != nullptr ? err : "");
            free(const_cast<char *>(err));
            return false;
        }
        return true;
    }
    // Can be called repeatedly: the pointers and the flag are cleared, so a second call, such as
    // the destructor's, finds nothing to release. Borrowed pointers are just dropped.
    void close() {
        if (owned_) {
            if (rules_ != nullptr) msc_rules_cleanup(rules_);
            if (ms_ != nullptr) msc_cleanup(ms_);
        }
        rules_ = nullptr;
        ms_ = nullptr;
        owned_ = false;
    }

    // What the module asks of the engine, in its order; the final status.
    int run(const Txn &x) {
        // Whatever phases() returns, the transaction is still logged and cleaned up. An early
        // return there skips the remaining inspection, not these closing steps.
        Transaction *t = msc_new_transaction(ms_, rules_, nullptr);
        int status = phases(t, x);
        // Gives the engine the final status before the logging phase, whose rules and audit log
        // may use it.
        msc_update_status_code(t, status);
        msc_process_logging(t);
        // The result is dropped because the status is already settled; the call stays because the
        // module makes it too and its cost belongs to the lower bound.
        intervened(t);
        msc_transaction_cleanup(t);
        return status;
    }

private:
    // Feeds the transaction in the order the engine needs: connection, URI, request headers and
    // body, then response headers and body. The first status other than 200 returns at once. A
    // clean GET passes six intervention checks here and a clean POST seven, the extra one
    // following the body append.
    static int phases(Transaction *t, const Txn &x) {
        int st;
        msc_process_connection(t, "10.0.0.1", 5555, "bench.example", 8080);
        if ((st = intervened(t)) != 200) return st;
        msc_process_uri(t, x.uri.c_str(), x.method.c_str(), "1.1");
        if ((st = intervened(t)) != 200) return st;
        for (const auto &h : x.reqHeaders) {
            // Passes explicit lengths, so the engine does not have to measure the strings.
            msc_add_n_request_header(t, reinterpret_cast<const unsigned char *>(h.first.data()),
                                     h.first.size(),
                                     reinterpret_cast<const unsigned char *>(h.second.data()),
                                     h.second.size());
        }
        msc_process_request_headers(t);
        if ((st = intervened(t)) != 200) return st;
        if (!x.reqBody.empty()) {
            msc_append_request_body(t, reinterpret_cast<const unsigned char *>(x.reqBody.data()),
                                    x.reqBody.size());
            // Appending can itself cause an intervention, for example over a body limit, so it is
            // checked apart from the processing below.
            if ((st = intervened(t)) != 200) return st;
        }
        // Called without a body as well, because the rules of the request body phase run here and
        // also look at the arguments of a GET.
        msc_process_request_body(t);
        if ((st = intervened(t)) != 200) return st;
        for (const auto &h : x.respHeaders) {
            msc_add_n_response_header(t, reinterpret_cast<const unsigned char *>(h.first.data()),
                                      h.first.size(),
                                      reinterpret_cast<const unsigned char *>(h.second.data()),
                                      h.second.size());
        }
        msc_process_response_headers(t, 200, "HTTP 1.1");
        if ((st = intervened(t)) != 200) return st;
        msc_append_response_body(t, reinterpret_cast<const unsigned char *>(x.respBody.data()),
                                 x.respBody.size());
        msc_process_response_body(t);
        return intervened(t);
    }

    ModSecurity *ms_ = nullptr;
    RulesSet    *rules_ = nullptr;
    // True only between open() and the next close(); attach() leaves it false.
    bool         owned_ = false;
};

// ---- (b) through the module and the host core ------------------------------

class Module {
public:
    bool load(const std::string &path) {
        std::string err;
        // Recording stays off outside check(), so that keeping log lines does not add to the
        // timings.
        host_.log.record(false);
        if (!host_.load(path, "quorvane", &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
        // Binds the thread that loads the module; the worker threads in roundsPerSecond() each
        // bind themselves.
        host_.bindThread();
        return true;
    }
    bool configure(const char *rules) {
        // Takes down the previous configuration first, so that one object can go from the Core
        // Rule Set to the empty set. A pointer got from record() belongs to one configuration and
        // must be fetched again after this.
        host_.unconfigure();
        root_.params = { { "modsecurity", "on" }, { "modsecurity_rules", rules } };
        std::string err;
        if (!host_.configure(&root_, &err)) {
            fprintf(stderr, "configuration refused: %s\n", err.c_str());
            return false;
        }
        return true;
    }

    // A session for the transaction, filled once and reused: what a host
    // does to build its own session is not part of the figure.
    std::unique_ptr<hostcore::Session> session(const Txn &x) {
        auto s = std::make_unique<hostcore::Session>(host_, &root_);
        // Builds the same string as Txn::uri, without a "?" when there is no query.
        s->setRequest(x.method, x.query.empty() ? x.path : x.path + "?" + x.query);
        // These four values repeat the literals in Raw::phases(); if they differ, the two paths no
        // longer inspect the same connection.
        s->vars[XOI_VAR_SERVER_NAME] = "bench.example";
        s->vars[XOI_VAR_SERVER_PORT] = "8080";
        s->vars[XOI_VAR_REMOTE_ADDR] = "10.0.0.1";
        s->vars[XOI_VAR_REMOTE_PORT] = "5555";
        s->reqHeaders = x.reqHeaders;
        s->contentLength = static_cast<int64_t>(x.reqBody.size());
        if (!x.reqBody.empty()) {
            s->reqBody.addRef(x.reqBody.data(), x.reqBody.size());
        }
        s->respHeaders = x.respHeaders;
        s->respBody.addRef(x.respBody.data(), x.respBody.size());
        return s;
    }

    // The whole road of a request, as a host runs it.  The final status.
    int run(hostcore::Session &s) {
        // The session is reused, so the fields that an earlier run may have changed are put back;
        // otherwise a status could carry over into the next result.
        s.status = 200;
        s.waitFullBody = false;
        hostcore::RequestRun(host_, s).runAll();
        return s.status;
    }

    hostcore::Host &host() { return host_; }

    // The server level's record, as the module lays it out.
    const msc_conf_t *record() {
        // Takes the first module of the host, the one that load() put there, and uses its record
        // as the key. It needs a successful load() and configure() before it: at() throws when the
        // root has no record for the module.
        const xoi_module_t *m = host_.modules().front()->rec;
        return static_cast<const msc_conf_t *>(root_.records.at(m));
    }

private:
    // Declared before root_, so it is destroyed after it.
    hostcore::Host       host_;
    hostcore::ConfigNode root_;
};

// ---- measuring -------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Both transactions are built once by the default initialisers and then just read, also by several
// threads at a time.
struct Pair {
    Txn get = getTxn(), post = postTxn();
};

// The module's counterpart of Pair. Running a session changes it, so each thread needs its own.
struct Sessions {
    std::unique_ptr<hostcore::Session> get, post;
};

// The q-quantile, interpolated between neighbours.
double
quantile(std::vector<double> v, double q)
{
    // No samples give 0 and not an index below zero in the next lines.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The position lies between 0 and n - 1. For {1, 2, 3, 4} and q = 0.25 it is 0.75, so lo is 0,
    // hi is 1 and the result is 1 + (2 - 1) * 0.75 = 1.75.
    double at = q * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(at);
    // Held at the last element, so that q = 1 or a single sample does not read past the end.
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

double
median(const std::vector<double> &v)
{
    return quantile(v, 0.5);
}

// Seconds per transaction over a batch.
double
timeRaw(Raw &raw, const Txn &x, int batch)
{
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) raw.run(x);
    // The mean over the batch. The clock is read once on each side of it, so a larger batch
    // spreads that cost over more transactions; batch must be at least 1, which main() ensures.
    return std::chrono::duration<double>(Clock::now() - t0).count() / batch;
}

double
timeModule(Module &mod, hostcore::Session &s, int batch)
{
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) mod.run(s);
    return std::chrono::duration<double>(Clock::now() - t0).count() / batch;
}

// A clean transaction passes both ways and wakes no rule.
bool
check(const char *rules, Raw &raw, Module &mod, const Pair &p, Sessions &s)
{
    bool ok = true;
    for (int k = 0; k < 2; k++) {
        const Txn &x = k == 0 ? p.get : p.post;
        hostcore::Session &ss = k == 0 ? *s.get : *s.post;
        // Cleared for each transaction, so that a failure is reported against the right one.
        g_engineLines = 0;
        mod.host().log.record(true);
        mod.host().log.clear();
        int a = raw.run(x);
        // An engine of its own reports through countLine(), the module's engine through the host's
        // log; the sum covers both cases.
        size_t rawLines = g_engineLines + mod.host().log.find("ModSecurity: ").size();
        // Without this the raw path's lines would be counted again for the module.
        mod.host().log.clear();
        int b = mod.run(ss);
        size_t modLines = mod.host().log.find("ModSecurity: ").size();
        mod.host().log.record(false);
        mod.host().log.clear();
        if (a != 200 || b != 200 || rawLines != 0 || modLines != 0) {
            fprintf(stderr, "%s %s is not clean: status raw %d module %d, engine lines raw %zu "
                    "module %zu\n", rules, x.name, a, b, rawLines, modLines);
            // Goes on to the other transaction, so that one run reports both.
            ok = false;
        }
    }
    return ok;
}

// The first six are seconds per transaction, the last three plain ratios. measure() fills them by
// position, so the order here must match its return statement.
struct Figures {
    double rawGet, modGet, rawPost, modPost, rawBoth, modBoth, ratio, ratioQ1, ratioQ3;
};

Figures
measure(Raw &raw, Module &mod, const Pair &p, Sessions &s, int iterations, int batch)
{
    // At least one round; a remainder is dropped. 4000 iterations in batches of 300 give 13
    // rounds, or 3900 transactions of each kind.
    int rounds = std::max(1, iterations / batch);
    std::vector<double> rg, mg, rp, mp, rb, mb, ratio;

    // warm both paths: the first few hundred transactions still grow the heap
    for (int i = 0; i < std::max({ batch, 20, iterations / 10 }); i++) {
        raw.run(p.get);
        raw.run(p.post);
        mod.run(*s.get);
        mod.run(*s.post);
    }
    for (int r = 0; r < rounds; r++) {
        double a1, b1, a2, b2;
        // the one that goes first changes every round
        if (r % 2 == 0) {
            // Here raw leads for the GET and the module for the POST, and the other branch mirrors
            // this. Each path so leads once a round, and a drift in machine speed or a warm cache
            // favours neither.
            a1 = timeRaw(raw, p.get, batch);
            b1 = timeModule(mod, *s.get, batch);
            b2 = timeModule(mod, *s.post, batch);
            a2 = timeRaw(raw, p.post, batch);
        } else {
            b1 = timeModule(mod, *s.get, batch);
            a1 = timeRaw(raw, p.get, batch);
            a2 = timeRaw(raw, p.post, batch);
            b2 = timeModule(mod, *s.post, batch);
        }
        rg.push_back(a1);
        mg.push_back(b1);
        rp.push_back(a2);
        mp.push_back(b2);
        rb.push_back((a1 + a2) / 2);
        mb.push_back((b1 + b2) / 2);
        // Taken within the round, so that a slow spell hits both sides of the division. With raw
        // times of 100 and 300 us and module times of 110 and 310 us it is 420 / 400 = 1.05. The
        // median of these need not equal modBoth / rawBoth.
        ratio.push_back((b1 + b2) / (a1 + a2));
    }
    return { median(rg), median(mg), median(rp), median(mp), median(rb), median(mb),
             median(ratio), quantile(ratio, 0.25), quantile(ratio, 0.75) };
}

}  // namespace

// The loops that callgrind collects in; kept out of line so that their
// names stay in the binary.
extern "C" __attribute__((noinline)) void
qv_measured_raw(void *rawp, const void *pairp, int rounds)
{
    // The types live in an unnamed namespace, so the arguments come as void pointers; the caller
    // must pass exactly a Raw and a Pair.
    auto *raw = static_cast<Raw *>(rawp);
    auto *p = static_cast<const Pair *>(pairp);
    for (int i = 0; i < rounds; i++) {
        raw->run(p->get);
        raw->run(p->post);
    }
}

extern "C" __attribute__((noinline)) void
qv_measured_module(void *modp, void *sessionsp, int rounds)
{
    // Expects a Module and a Sessions made from its current configuration.
    auto *mod = static_cast<Module *>(modp);
    auto *s = static_cast<Sessions *>(sessionsp);
    for (int i = 0; i < rounds; i++) {
        mod->run(*s->get);
        mod->run(*s->post);
    }
}

namespace {

// ---- threads ---------------------------------------------------------------

// Rounds (a GET and a POST) per second of n threads on the one engine and
// rule set, each on its own sessions, for `seconds`.
double
roundsPerSecond(int n, bool module, Raw &raw, Module &mod, const Pair &p, double seconds)
{
    std::atomic<bool> go{ false }, stop{ false };
    std::atomic<int>  ready{ 0 };
    // Each thread writes its own slot once, and the slots are read after the joins, so they need
    // not be atomic.
    std::vector<long> done(static_cast<size_t>(n), 0);
    std::vector<std::thread> ts;

    for (int i = 0; i < n; i++) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        ts.emplace_back([&, i] {
            mod.host().bindThread();
            // Made for the raw path as well, although it does not run them, so that both kinds of
            // run have the same setup.
            Sessions s{ mod.session(p.get), mod.session(p.post) };
            for (int w = 0; w < 5; w++) {
                if (module) { mod.run(*s.get); mod.run(*s.post); }
                else { raw.run(p.get); raw.run(p.post); }
            }
            // Reported after the warm-up, so the clock starts once every thread has finished it
            // and waits for go.
            ready++;
            while (!go) std::this_thread::yield();
            // Counted locally and stored once at the end, so that the threads do not contend for
            // neighbouring slots while they are measured.
            long k = 0;
            while (!stop) {
                if (module) { mod.run(*s.get); mod.run(*s.post); }
                else { raw.run(p.get); raw.run(p.post); }
                k++;
            }
            done[static_cast<size_t>(i)] = k;
        });
    }
    while (ready < n) std::this_thread::yield();
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    // Read after the joins. A thread finishes and counts the round it is in when stop is set, so
    // the time must include those last rounds.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    long total = 0;
    for (long k : done) total += k;
    return static_cast<double>(total) / secs;
}

int
threadsMode(const std::vector<int> &counts, double seconds, Raw &raw, Module &mod,
            const Pair &p)
{
    if (!mod.configure(kCrsRules)) return 1;
    // The pointers come from the configuration just made, so this has to follow configure().
    raw.attach(mod.record()->modsec, mod.record()->rules_set);
    printf("qv_bench_path --threads: the Core Rule Set, threads on one engine and rule set, "
           "%.0f s each; a round is a GET and a POST\n", seconds);
    printf("%8s %14s %8s %14s %8s\n", "threads", "raw rounds/s", "x 1 thr", "module rounds/s",
           "x 1 thr");
    double raw1 = 0, mod1 = 0;
    for (int n : counts) {
        double r = roundsPerSecond(n, false, raw, mod, p, seconds);
        double m = roundsPerSecond(n, true, raw, mod, p, seconds);
        // The first count in the list sets the base, divided by its number of threads. A list that
        // starts with 4 threads at 4000 rounds/s gives a base of 1000 and prints 4.00 for that
        // row.
        if (raw1 == 0) { raw1 = r / n; mod1 = m / n; }
        printf("%8d %14.1f %8.2f %14.1f %8.2f\n", n, r, r / raw1, m, m / mod1);
        fflush(stdout);
    }
    // Drops the borrowed pointers before the configuration they came from is taken down.
    raw.close();
    mod.host().unconfigure();
    return 0;
}

void
usage()
{
    fprintf(stderr,
            "usage: qv_bench_path [--iterations N] [--batch B] [--cpu N] [--module PATH]\n"
            "                     [--own-engine] [--only raw|module --rules crs|empty]\n"
            "                     [--threads 1,2,4,8 [--seconds S]]\n"
            "  --iterations N  transactions of each kind per path and rule set (default 4000)\n"
            "  --batch B       transactions timed together (default 1, at most N/5)\n"
            "  --cpu N         run on this CPU only (default -1: wherever the scheduler puts it)\n"
            "  --own-engine    give the raw path an engine and rule set of its own instead\n"
            "                  of the module's (shows what the memory layout alone does)\n"
            "  --only P        run path P for N rounds (a GET and a POST each) inside\n"
            "                  qv_measured_P, after a warm-up, and print nothing else\n"
            "  --threads LIST  rounds per second of that many threads at once on one\n"
            "                  engine, each path, with the Core Rule Set (S seconds, default 5)\n");
}

}  // namespace

int
main(int argc, char **argv)
{
    int iterations = 4000, batch = 1, cpu = -1;
    std::string modulePath = QV_MODULE_PATH, only, rulesName;
    bool ownEngine = false;
    std::vector<int> threads;
    double seconds = 5;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option whose value is missing at the end of the line matches no branch and ends in
        // the usage text.
        bool more = i + 1 < argc;
        if (a == "--iterations" && more) iterations = atoi(argv[++i]);
        else if (a == "--batch" && more) batch = atoi(argv[++i]);
        else if (a == "--cpu" && more) cpu = atoi(argv[++i]);
        else if (a == "--module" && more) modulePath = argv[++i];
        else if (a == "--only" && more) only = argv[++i];
        else if (a == "--rules" && more) rulesName = argv[++i];
        else if (a == "--own-engine") ownEngine = true;
        else if (a == "--seconds" && more) seconds = atof(argv[++i]);
        else if (a == "--threads" && more) {
            // strtok() cuts the argument in place, so "1,2,4" becomes three counts. Text that is
            // no number becomes 0 and is refused below.
            for (char *t = strtok(argv[++i], ","); t != nullptr; t = strtok(nullptr, ",")) {
                threads.push_back(atoi(t));
            }
        }
        else { usage(); return 2; }
    }
    // --only needs --rules with one of the two names; without --only the value of --rules has no
    // effect.
    if (iterations < 1 || batch < 1 || (!only.empty() && only != "raw" && only != "module")
        || (!only.empty() && rulesName != "crs" && rulesName != "empty")) {
        usage();
        return 2;
    }
    // Keeps at least five rounds for the medians when there are five or more iterations: 100
    // iterations with a batch of 50 are run in batches of 20. With fewer than five the quotient is
    // 0, and the batch is raised to 1.
    batch = std::max(1, std::min(batch, iterations / 5));
    for (int n : threads) {
        if (n < 1) { usage(); return 2; }
    }
    if (!threads.empty()) cpu = -1;   // the threads spread over the machine
    // Done before the module is loaded, so that threads started later inherit the setting.
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
    }

    Pair  pair;
    Raw   raw;
    Module mod;
    if (!mod.load(modulePath)) return 1;
    // Comes before --only, so --threads wins when both are given.
    if (!threads.empty()) return threadsMode(threads, seconds, raw, mod, pair);

    if (!only.empty()) {
        const char *rules = rulesName == "crs" ? kCrsRules : kEmptyRules;
        if (only == "raw") {
            // Needed for the raw path too, as its engine and rule set normally come from the
            // module's record.
            if (!mod.configure(rules)) return 1;
            if (ownEngine) {
                if (!raw.open(rules)) return 1;
            } else {
                raw.attach(mod.record()->modsec, mod.record()->rules_set);
            }
            // Warms up outside the measured function, so that a collection toggled on its name
            // leaves these rounds out.
            for (int i = 0; i < 20; i++) { raw.run(pair.get); raw.run(pair.post); }
            qv_measured_raw(&raw, &pair, iterations);
        } else {
            if (!mod.configure(rules)) return 1;
            Sessions s{ mod.session(pair.get), mod.session(pair.post) };
            for (int i = 0; i < 20; i++) { mod.run(*s.get); mod.run(*s.post); }
            qv_measured_module(&mod, &s, iterations);
        }
        return 0;
    }

    std::string where = cpu >= 0 ? "cpu " + std::to_string(cpu) : std::string("any cpu");
    printf("qv_bench_path: %d transactions of each kind per path, batches of %d, %s, "
           "%s\n", iterations, batch, where.c_str(),
           ownEngine ? "raw path on an engine of its own" : "both paths on one engine");
    printf("GET: six headers, 2 KB HTML response; POST: 2 KB urlencoded form, same response\n");
    printf("%-6s %-5s %14s %14s %8s  %s\n", "rules", "txn", "raw us/txn", "module us/txn",
           "ratio", "ratio quartiles");

    Figures fig[2];
    const char *names[2] = { "crs", "empty" };
    const char *texts[2] = { kCrsRules, kEmptyRules };
    for (int k = 0; k < 2; k++) {
        // Each rule set gets a fresh configuration. The order matters: configure, then attach,
        // then build the sessions, which all depend on it.
        if (!mod.configure(texts[k])) return 1;
        if (ownEngine) {
            if (!raw.open(texts[k])) return 1;
        } else {
            raw.attach(mod.record()->modsec, mod.record()->rules_set);
        }
        Sessions s{ mod.session(pair.get), mod.session(pair.post) };
        // Stops here because a blocked transaction ends early and a matching rule writes log
        // lines; the figures would then compare unequal work.
        if (!check(names[k], raw, mod, pair, s)) return 1;
        Figures f = measure(raw, mod, pair, s, iterations, batch);
        fig[k] = f;
        // For a single kind the ratio is that of the two medians; the "both" line prints the
        // median of the ratios per round. The factor 1e6 turns seconds into microseconds.
        printf("%-6s %-5s %14.2f %14.2f %8.3f\n", names[k], "GET", f.rawGet * 1e6,
               f.modGet * 1e6, f.modGet / f.rawGet);
        printf("%-6s %-5s %14.2f %14.2f %8.3f\n", names[k], "POST", f.rawPost * 1e6,
               f.modPost * 1e6, f.modPost / f.rawPost);
        printf("%-6s %-5s %14.2f %14.2f %8.3f  %.3f..%.3f\n", names[k], "both",
               f.rawBoth * 1e6, f.modBoth * 1e6, f.ratio, f.ratioQ1, f.ratioQ3);
        fflush(stdout);
        // Releases the sessions and the borrowed engine before the configuration goes; left to the
        // end of the scope, the sessions would outlive it.
        s.get.reset();
        s.post.reset();
        raw.close();
        mod.host().unconfigure();
    }
    printf("(\"both\": a GET and a POST; its ratio is the median over the rounds of module\n"
           " time / raw time in the same round, with the first and third quartiles)\n");
    printf("ratio module/raw: crs=%.3f empty=%.3f\n", fig[0].ratio, fig[1].ratio);
    return 0;
}
