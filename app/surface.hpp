#pragma once
// The command surface: one table of every command the web UI may call, with
// the thread it runs on and its handler, and the dispatcher that reads each
// call against that table and gives exactly one answer.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"

namespace qm::surface {

using json::Json;

// Where a command runs: on the main thread inside the call; on a worker of
// the asynchronous runtime; or as a job on the blocking pool.
enum class Runs { main, async, blocking };
std::string_view runs_name(Runs r);  // "M", "A", "B"

// What every handler may use besides its arguments.
struct Ctx {
    state::Db db;
};

// A handler reads its arguments in table order and answers a JSON value
// (null for a command that answers nothing) or an error text.
using Handler = Result<Json> (*)(const Ctx&, const args::Args&);

struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;   // null while the command's module is not part of this build
};

// Every command name, in one table. Rows with no handler answer as unknown.
std::span<const Command> table();

// A call's one answer: the compact JSON text of the value, or the error text.
using Answer = Result<std::string>;

// Gives the answer exactly once, from any thread. A second answer is dropped;
// a responder dropped without any answer answers with an error of its own.
class Responder {
public:
    Responder(std::string cmd, std::function<void(Answer)> send);
    void answer(Answer a) const;
    const std::string& cmd() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// Where main-thread commands run: the app runs them inline (it dispatches on
// the main thread already); the test server hands them to one thread that
// runs them one at a time, in order.
using MainRunner = std::function<void(std::function<void()>)>;

struct Surface {
    Ctx ctx;
    MainRunner on_main;                  // empty: run inline
    std::span<const Command> commands;   // empty: table()
};

// Looks the name up (exactly, case included) and runs the call where its row
// says. Answers false, and leaves the responder unused, when no row with a
// handler has the name; the caller then answers not_found(name).
bool dispatch(const Surface& s, const std::string& cmd, Json args, const Responder& reply);

// The shell's text for a name no command has.
std::string not_found(std::string_view cmd);

}  // namespace qm::surface
