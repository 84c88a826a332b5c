#include "daemon/classifier_pool.hpp"

#include "common/first_answer.hpp"
#include "common/limits.hpp"
#include "daemon/classify_file.hpp"
#include "daemon/log.hpp"
#include "platform/read_all.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace vandrel {

namespace {

using Clock = PoolClock;

// A message waits this long at most for a restart of the classifier that
// is due; beyond it, it is answered ERROR at once.
constexpr auto restart_wait_limit = std::chrono::milliseconds(1000);
// After a classifier could not be started for the pool to grow, it grows
// again only after this.
constexpr auto growth_pause = std::chrono::seconds(10);
// A classifier holds the message it answers and the next: it never waits
// for the daemon to file and answer the last.
constexpr std::size_t held_at_most = 2;
// A message handed to this many classifiers that ended under it is not
// handed again: it is answered ERROR.
constexpr int most_hand_overs = 3;
// Reads of one classifier's output a round, so that a fast one keeps
// nobody else waiting.
constexpr int reads_per_round = 16;

// The classifier announces a length only where it fits the first answer,
// which is the path's length plus 1 bytes: with a shorter path the end of
// its answer could not be told from the next one's start.
bool announceable(const Exchange& exchange)
{
    return exchange.message_path.size() >= 1 + max_length_digits;
}

bool refused(const Exchange& exchange)
{
    const std::string& path = exchange.message_path;
    return path.empty() || path.find_first_of("\r\n") != std::string::npos;
}

long long ms_from(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool runs(const ClassifierSlot& slot)
{
    const ClassifierProcess& process = slot.process;
    return process.pid > 0 && process.waiter_running && !process.waiter_done
        && process.child_stdout.read_end;
}

void finish(Exchange* exchange, Category category)
{
    exchange->category = category;
    exchange->done = true;
    exchange->copy = PreparedCopy();  // a copy not filed goes
    if (exchange->facts)
        exchange->facts->let_go();
}

std::unique_ptr<ClassifierSlot> new_slot(const ClassifierPool& pool)
{
    auto slot = std::make_unique<ClassifierSlot>();
    slot->process.program_path = pool.program_path;
    slot->process.arguments = pool.arguments;
    return slot;
}

bool is_first(const ClassifierPool& pool, const ClassifierSlot& slot)
{
    return pool.slots.front().get() == &slot;
}

enum class Gone {
    ended,        // its output ended
    stalled,      // it stopped answering
    out_of_step,  // its answers can no longer be told apart
};

// The classifier of `slot` can answer no more: the messages it held after
// the one it was answering wait for the next classifier. The first is
// brought back now when a try is due (else by the next message); another
// goes, to come back when messages wait.
void classifier_gone(ClassifierPool* pool, ClassifierSlot* slot, Gone why, Clock::time_point now)
{
    for (auto held = slot->handed.rbegin(); held != slot->handed.rend(); ++held) {
        if ((*held)->handed >= most_hand_overs)
            finish(*held, Category::ERROR);
        else
            pool->waiting.push_front(*held);
    }
    slot->handed.clear();
    slot->answer.reset();
    if (!is_first(*pool, *slot)) {
        classifier_stop(&slot->process);
        return;
    }
    if (restart_due(pool->schedule) > now) {
        // Not yet. One that is stuck, or out of step, must not go on
        // holding its word lists meanwhile.
        if (why != Gone::ended)
            classifier_stop(&slot->process);
        return;
    }
    const char* reason = why == Gone::ended ? "it has ended"
        : why == Gone::stalled              ? "it stopped answering"
                                            : "it lost count of the messages it held";
    (void)classifier_restart(&slot->process, &pool->schedule, reason);
}

// The answer of the first message `slot` holds has ended: the message is
// answered (filed, logged) or ERROR, and the classifier is given up when it
// can answer no more. False when it was.
bool conclude(ClassifierPool* pool, ClassifierSlot* slot, Clock::time_point now)
{
    std::unique_ptr<AnswerReading> answer = std::move(slot->answer);
    Exchange* exchange = slot->handed.front();
    slot->handed.pop_front();
    slot->quiet_since = now;  // the next one's clock starts now
    const char* path = exchange->message_path.c_str();
    if (answer->end() == AnswerReading::End::stalled) {
        log_printf("bogofilter gave no answer for %d ms - restarting it", pool->limits.stall_ms);
        finish(exchange, Category::ERROR);
        classifier_gone(pool, slot, Gone::stalled, now);
        return false;
    }
    if (answer->end() != AnswerReading::End::ended && !answer->announced()) {
        if (!slot->handed.empty()) {
            // It ended on what it had, which may hold the next answer's
            // start: neither can be trusted.
            log_printf("bogofilter did not announce the length of its answer for %s while it "
                       "held more messages - answered ERROR; one message at a time from now on",
                       path);
            pool->kind = ClassifierPool::Kind::plain;
            finish(exchange, Category::ERROR);
            classifier_gone(pool, slot, Gone::out_of_step, now);
            return false;
        }
        if (announceable(*exchange))
            pool->kind = ClassifierPool::Kind::plain;
    } else if (answer->announced() && pool->kind == ClassifierPool::Kind::unknown) {
        pool->kind = ClassifierPool::Kind::announcing;
    }
    // An unannounced answer may have been cut off by the classifier's end:
    // the client gets the message unchanged instead.
    if (answer->end() == AnswerReading::End::ended
        || (!answer->announced() && !classifier_running(&slot->process))) {
        log_printf("Classifying %s failed: bogofilter ended - answered ERROR", path);
        finish(exchange, Category::ERROR);
        classifier_gone(pool, slot, Gone::ended, now);
        return false;
    }
    Category category = settle_answer(exchange, answer.get(), pool->limits);
    if (category == Category::ERROR)
        log_printf("%s not classified - answered ERROR", path);
    if (is_first(*pool, *slot))
        restart_succeeded(&pool->schedule);
    finish(exchange, category);
    return true;
}

// Output of a classifier that holds no message: left over from an earlier
// answer that ended on a quiet period while it still had more to say, it is
// dropped, so that the next answer starts at its own start. Bounded, so that
// a classifier that never stops writing cannot hold us here.
void drop_stale_output(ClassifierPool* pool, ClassifierSlot* slot, Clock::time_point now)
{
    const int fd = slot->process.child_stdout.read_end.get();
    char* scratch = pool->buffer.get();
    for (int i = 0; i < 256; ++i) {
        ssize_t n = read_some(fd, scratch, classifier_piece);
        if (n > 0)
            continue;
        if (n == 0)
            classifier_gone(pool, slot, Gone::ended, now);
        return;
    }
}

// Reads what `slot`'s classifier wrote: the answers of the messages it
// holds, in order, as far as they have come.
void output_came(ClassifierPool* pool, ClassifierSlot* slot, Clock::time_point now)
{
    if (slot->handed.empty()) {
        drop_stale_output(pool, slot, now);
        return;
    }
    const int fd = slot->process.child_stdout.read_end.get();
    const std::span<char> buffer(pool->buffer.get(), output_read_buffer);
    for (int reads = 0; reads < reads_per_round && !slot->handed.empty(); ++reads) {
        if (!slot->answer)
            slot->answer = std::make_unique<AnswerReading>(*slot->handed.front(), pool->limits);
        if (!slot->answer->read_once(fd, buffer))
            return;
        slot->quiet_since = now;
        if (slot->answer->end() != AnswerReading::End::reading && !conclude(pool, slot, now))
            return;
    }
}

// Ends the answers whose output has been quiet for as long as they may be.
void time_up(ClassifierPool* pool, ClassifierSlot* slot, Clock::time_point now)
{
    if (slot->handed.empty())
        return;
    const int wait = slot->answer ? slot->answer->wait_ms() : pool->limits.stall_ms;
    if (now < slot->quiet_since + std::chrono::milliseconds(wait))
        return;
    if (!slot->answer)
        slot->answer = std::make_unique<AnswerReading>(*slot->handed.front(), pool->limits);
    slot->answer->timed_out();
    (void)conclude(pool, slot, now);
}

// CYCLE, once no classifier holds a message: every one stopped, the first
// started again. False while one still does.
bool cycle(ClassifierPool* pool, Clock::time_point now)
{
    for (const auto& slot : pool->slots)
        if (!slot->handed.empty())
            return false;
    for (std::size_t i = pool->slots.size(); i-- > 1;)
        classifier_stop(&pool->slots[i]->process);
    pool->slots.resize(1);
    ClassifierProcess* first = &pool->slots.front()->process;
    classifier_stop(first);
    pool->schedule = {};
    pool->kind = ClassifierPool::Kind::unknown;
    if (!classifier_launch(first)) {
        // Tried once: the next try on its own waits its pause.
        pool->schedule.tries = 1;
        pool->schedule.last_try = now;
    }
    return true;
}

// The classifier the next message goes to: one that holds none; else a new
// one while the pool may grow; else, behind the message it answers, the
// one that holds fewest and has worked longest. None when all are full (or
// none runs).
ClassifierSlot* slot_for_next(ClassifierPool* pool, Clock::time_point now)
{
    for (const auto& slot : pool->slots)
        if (runs(*slot) && slot->handed.empty())
            return slot.get();
    const bool announcing = pool->kind == ClassifierPool::Kind::announcing;
    if (announcing && pool->slots.size() < pool->most && now >= pool->next_growth) {
        auto slot = new_slot(*pool);
        if (classifier_launch(&slot->process)) {
            pool->slots.push_back(std::move(slot));
            return pool->slots.back().get();
        }
        pool->next_growth = now + growth_pause;
    }
    ClassifierSlot* best = nullptr;
    for (const auto& slot : pool->slots) {
        if (!announcing || !runs(*slot) || slot->handed.size() >= held_at_most
            || !announceable(*slot->handed.back()))
            continue;
        // Of those that hold as many, the one that has worked longest on its
        // message is likely to be done first: the answers then come nearly
        // in the order of the requests, which is the order of the replies.
        if (!best || slot->handed.size() < best->handed.size()
            || (slot->handed.size() == best->handed.size()
                && slot->quiet_since < best->quiet_since))
            best = slot.get();
    }
    return best;
}

bool any_runs(const ClassifierPool& pool)
{
    return std::any_of(pool.slots.begin(), pool.slots.end(),
                       [](const auto& slot) { return runs(*slot); });
}

// When no classifier runs, the first is brought back for the waiting
// message once a try is due, if that is within the wait limit; a message
// beyond it, or one whose try failed, is answered ERROR at once. False
// while it waits for the try.
bool without_classifier(ClassifierPool* pool, Clock::time_point now)
{
    Exchange* exchange = pool->waiting.front();
    auto due = restart_due(pool->schedule);
    if (due <= now + restart_wait_limit) {
        if (due > now)
            return false;  // the wait is timed to come back for it
        if (classifier_restart(&pool->slots.front()->process, &pool->schedule, "it is not running"))
            return true;
        due = restart_due(pool->schedule);
    }
    log_printf("bogofilter is not running - %s answered ERROR; next restart in %lld ms",
               exchange->message_path.c_str(), ms_from(now, due));
    pool->waiting.pop_front();
    finish(exchange, Category::ERROR);
    return true;
}

// Hands the waiting messages on, oldest first, while a classifier has room.
// True when one was.
bool hand_on(ClassifierPool* pool, Clock::time_point now)
{
    bool handed = false;
    while (!pool->waiting.empty()) {
        Exchange* exchange = pool->waiting.front();
        if (!exchange) {
            if (!cycle(pool, now))
                return handed;
            pool->waiting.pop_front();
            continue;
        }
        if (refused(*exchange)) {
            pool->waiting.pop_front();
            log_printf("%s not classified - answered ERROR", exchange->message_path.c_str());
            finish(exchange, Category::ERROR);
            continue;
        }
        if (ClassifierSlot* slot = slot_for_next(pool, now)) {
            pool->waiting.pop_front();
            if (slot->handed.empty())
                slot->quiet_since = now;
            (void)hand_message(slot->process.child_stdin.write_end.get(), exchange);
            slot->handed.push_back(exchange);
            handed = true;
            continue;
        }
        if (any_runs(*pool) || !without_classifier(pool, now))
            return handed;
    }
    return handed;
}

// Classifiers beyond the first that can answer no more, or hold nothing
// while the classifier turned out not to announce, go.
void sweep(ClassifierPool* pool)
{
    const bool announcing = pool->kind == ClassifierPool::Kind::announcing;
    for (std::size_t i = pool->slots.size(); i-- > 1;) {
        ClassifierSlot& slot = *pool->slots[i];
        if (!slot.handed.empty() || (announcing && runs(slot)))
            continue;
        classifier_stop(&slot.process);
        pool->slots.erase(pool->slots.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace

bool pool_start(ClassifierPool* pool)
{
    pool->buffer = std::make_unique_for_overwrite<char[]>(output_read_buffer);
    pool->slots.clear();
    pool->slots.push_back(new_slot(*pool));
    return classifier_launch(&pool->slots.front()->process);
}

void pool_add(ClassifierPool* pool, Exchange* exchange)
{
    pool->waiting.push_back(exchange);
}

void pool_add_cycle(ClassifierPool* pool)
{
    pool->waiting.push_back(nullptr);
}

void pool_forget(ClassifierPool* pool, std::uint64_t client)
{
    auto& waiting = pool->waiting;
    for (auto at = waiting.begin(); at != waiting.end();) {
        if (*at && (*at)->client == client) {
            finish(*at, Category::ERROR);
            at = waiting.erase(at);
        } else {
            ++at;
        }
    }
}

int pool_watch(const ClassifierPool& pool, std::vector<pollfd>* watched, Clock::time_point now)
{
    Clock::time_point next = Clock::time_point::max();
    for (const auto& slot : pool.slots) {
        watched->push_back({slot->process.child_stdout.read_end.get(), POLLIN, 0});
        if (!slot->handed.empty()) {
            const int wait = slot->answer ? slot->answer->wait_ms() : pool.limits.stall_ms;
            next = std::min(next, slot->quiet_since + std::chrono::milliseconds(wait));
        }
    }
    if (!pool.waiting.empty() && pool.waiting.front() && !any_runs(pool))
        next = std::min(next, restart_due(pool.schedule));
    if (next == Clock::time_point::max())
        return -1;
    // Rounded up: a wait that ends a little early only comes back once more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

bool pool_advance(ClassifierPool* pool, std::span<const pollfd> watched, Clock::time_point now)
{
    // The slots as they were watched; one given up meanwhile holds nothing
    // and has no output any more.
    const std::size_t watched_slots = std::min(watched.size(), pool->slots.size());
    for (std::size_t i = 0; i < watched_slots; ++i)
        if (watched[i].revents != 0 && watched[i].fd >= 0)
            output_came(pool, pool->slots[i].get(), now);
    for (const auto& slot : pool->slots)
        time_up(pool, slot.get(), now);
    const bool handed = hand_on(pool, now);
    sweep(pool);
    return handed;
}

bool pool_idle(const ClassifierPool& pool)
{
    return pool.waiting.empty()
        && std::all_of(pool.slots.begin(), pool.slots.end(),
                       [](const auto& slot) { return slot->handed.empty(); });
}

void pool_stop(ClassifierPool* pool)
{
    for (const auto& slot : pool->slots)
        classifier_stop(&slot->process);
}

}  // namespace vandrel
