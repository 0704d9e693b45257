/*
 * Finds a called command's row and runs it where the row says, making sure the caller gets one
 * answer. Every Responder copy shares one State, and the jobs capture a copy, so the State lives
 * until the last job or caller lets it go. run_one turns handler errors and exceptions into failed
 * answers. dispatch picks the thread, and each path ends in Responder::answer.
 */
#include "app/surface.hpp"

#include <atomic>
#include <exception>

#include "app/pool.hpp"
#include "core/base/text.hpp"

namespace qm::surface {

struct Responder::State {
    std::string cmd;
    std::function<void(Answer)> send;
    std::atomic<bool> done{false};

    void give(Answer a) {
        // exchange returns the old flag, so only the first of any racing answers is sent; later
        // ones are dropped.
        if (done.exchange(true)) return;
        send(std::move(a));
    }
    ~State() {
        // A path that forgot to answer still releases the waiting page.
        if (!done.load()) {
            // The throw from send is swallowed because an exception leaving a destructor would end
            // the program.
            try {
                give(fail("command " + cmd + " gave no answer"));
            } catch (...) {
            }
        }
    }
};

Responder::Responder(std::string cmd, std::function<void(Answer)> send)
    : s_(std::make_shared<State>()) {
    s_->cmd = std::move(cmd);
    s_->send = std::move(send);
}

void Responder::answer(Answer a) const { s_->give(std::move(a)); }

const std::string& Responder::cmd() const { return s_->cmd; }

std::string not_found(std::string_view cmd) { return "Command " + shown(cmd) + " not found"; }

namespace {

// Runs the handler and encodes its value; an exception ends here as the
// call's error instead of ending the program.
Answer run_one(const Ctx& ctx, const Command& c, const Json& args, std::string_view what_failed) {
    try {
        auto r = c.handler(ctx, args::Args{c.name, args});
        if (!r) return fail(std::move(r.error()));
        // Encoding has its own try, so a failed dump reads "JSON error: ..." rather than "command
        // X failed: ...".
        try {
            return json::dump(*r);
        } catch (const std::exception& e) {
            return fail(std::string("JSON error: ") + e.what());
        }
    } catch (const std::exception& e) {
        // For example, a "task" named load that throws "boom" answers "task load failed: boom".
        return fail(std::string(what_failed) + " " + std::string(c.name) + " failed: " + e.what());
    } catch (...) {
        return fail(std::string(what_failed) + " " + std::string(c.name) + " failed");
    }
}

}  // namespace

bool dispatch(const Surface& s, const std::string& cmd, Json args, const Responder& reply) {
    // An empty commands span means the global table.
    auto rows = s.commands.empty() ? table() : s.commands;
    const Command* row = nullptr;
    for (const auto& c : rows) {
        if (c.name == cmd) {
            row = &c;
            break;
        }
    }
    if (!row) return false;

    switch (row->runs) {
        case Runs::main: {
            // Each job holds a copy of reply, which keeps the shared State alive until the job
            // answers.
            auto job = [ctx = s.ctx, row, args = std::move(args), reply] {
                reply.answer(run_one(ctx, *row, args, "command"));
            };
            // Without on_main the job runs inline, so the answer is given before dispatch returns.
            if (s.on_main)
                s.on_main(std::move(job));
            else
                job();
            break;
        }
        case Runs::async:
            pool::runtime().post([ctx = s.ctx, row, args = std::move(args), reply] {
                reply.answer(run_one(ctx, *row, args, "task"));
            });
            break;
        case Runs::blocking:
            // The job holds no runtime worker while it runs; its end answers.
            pool::blocking().post([ctx = s.ctx, row, args = std::move(args), reply] {
                reply.answer(run_one(ctx, *row, args, "blocking job of"));
            });
            break;
    }
    return true;
}

}  // namespace qm::surface
