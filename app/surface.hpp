#pragma once
// The command surface: one table of every command the web UI may call, with
// the thread it runs on and its handler, and the dispatcher that reads each
// call against that table and gives exactly one answer.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/args.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/state/state.hpp"
#include "core/tmux/terminal.hpp"

namespace qm::surface {

using json::Json;

// Where a command runs: on the main thread inside the call; on a worker of
// the asynchronous runtime; or as a job on the blocking pool.
enum class Runs { main, async, blocking };

// What every handler may use besides its arguments.
struct Ctx {
    state::Db db;
    // Opens and focuses the grid's terminal: the platform's form.
    std::shared_ptr<tmux::terminal::Control> terminal;
};

// What a row runs for a call: reads the arguments in table order, then
// answers a JSON value (null for a command that answers nothing) or an error
// text. `command<>()` below makes one from a handler and its keys.
using Handler = Result<Json> (*)(const Ctx&, const args::Args&);

struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;
    std::span<const args::Arg> args{};   // what it reads, in order
};

namespace declared {

template <class... P>
std::tuple<std::decay_t<P>...> params(Result<Json> (*)(const Ctx&, P...));
template <auto F>
using Params = decltype(params(F));

template <class Params, args::Key... K, std::size_t... I>
constexpr std::array<args::Arg, sizeof...(K)> spec(std::index_sequence<I...>) {
    return {args::declare<std::tuple_element_t<I, Params>>(K.view())...};
}

template <auto F, args::Key... K>
inline constexpr auto arg_list = spec<Params<F>, K...>(std::index_sequence_for<decltype(K)...>{});

template <class T>
bool read_into(const args::Args& a, std::string_view key, std::optional<T>& into, Error& error) {
    auto r = args::read<T>(a, key);
    if (!r) {
        error = std::move(r.error());
        return false;
    }
    into.emplace(std::move(*r));
    return true;
}

// Reads each key into its parameter's type, left to right, and answers the
// first failure without running the handler.
template <auto F, args::Key... K>
Result<Json> run(const Ctx& ctx, const args::Args& a) {
    using P = Params<F>;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Result<Json> {
        std::tuple<std::optional<std::tuple_element_t<I, P>>...> got;
        Error error;
        if (!(read_into(a, K.view(), std::get<I>(got), error) && ...)) return fail(std::move(error));
        return F(ctx, std::move(*std::get<I>(got))...);
    }(std::index_sequence_for<decltype(K)...>{});
}

}  // namespace declared

// One table row: the command's name, where it runs, its handler, and the keys
// of the handler's arguments after the context, in reading order. Each key's
// type is its parameter's: std::string, bool, uint8_t, uint32_t, uint64_t, a
// record or list with an args::Wire, std::optional<T> for a key that may be
// absent or null.
//
//     Result<Json> launch(const Ctx&, std::string id, bool focus);
//     command<launch, "workspaceId", "focus">("launch_workspace", Runs::main)
template <auto F, args::Key... K>
constexpr Command command(std::string_view name, Runs runs) {
    static_assert(std::tuple_size_v<declared::Params<F>> == sizeof...(K), "one key for each handler argument");
    return {name, runs, &declared::run<F, K...>, declared::arg_list<F, K...>};
}

// Every command name, in one table.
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
// says. Answers false, and leaves the responder unused, when no row has the
// name; the caller then answers not_found(name).
bool dispatch(const Surface& s, const std::string& cmd, Json args, const Responder& reply);

// The shell's text for a name no command has.
std::string not_found(std::string_view cmd);

}  // namespace qm::surface
