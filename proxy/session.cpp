#include "proxy/session.hpp"

#include "common/ascii.hpp"
#include "common/verdict_field.hpp"
#include "proxy/login_name.hpp"
#include "proxy/status_line.hpp"

#include <algorithm>

namespace vandrel {

namespace {

// A CAPA line longer than this is no capability we need to read; it is
// passed on as it comes.
constexpr std::size_t max_capability_line = 1024;

bool is_terminating(std::string_view line)
{
    return line == terminating_line || line == ".\n";
}

// Room for the announced message and its stuffing, so that a normal message
// is collected without growing. The allocation is not touched before data
// arrives, so a hostile count costs address space only; it is bounded all
// the same.
std::size_t held_reservation(std::string_view status_line, std::size_t limit)
{
    std::size_t announced = static_cast<std::size_t>(announced_size(status_line));
    std::size_t room = announced + announced / 32 + 64;
    return std::min({room, max_initial_capture, limit});
}

// The answers the proxy gives itself: their commands never reach the server.
bool answered_here(AnswerShape shape)
{
    return shape == AnswerShape::refused_here || shape == AnswerShape::starts_tls
        || shape == AnswerShape::login_refused;
}

}  // namespace

Pop3Session::Pop3Session(ClientStls stls, std::size_t held_limit)
    : offer_stls_(stls != ClientStls::none), login_needs_tls_(stls == ClientStls::required),
      held_limit_(held_limit)
{
    // The server's greeting is the answer to the connection itself.
    waiting_.push_back(Pop3Command{});
}

void Pop3Session::from_client(std::string_view bytes, SessionOutput* out)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        switch (client_state_) {
        case ClientState::command_line:
            if (client_line_.empty() && responses_owed_ > 0) {
                // A SASL response, of whatever length: not a command.
                --responses_owed_;
                client_state_ = ClientState::response;
            } else {
                pos = take_command_bytes(bytes, pos, out);
            }
            break;
        case ClientState::overlong_passed:
        case ClientState::overlong_dropped:
        case ClientState::response:
            pos = take_rest_of_line(bytes, pos, out);
            break;
        case ClientState::paused:
            return;
        }
    }
}

std::size_t Pop3Session::take_command_bytes(std::string_view bytes, std::size_t pos,
                                            SessionOutput* out)
{
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
        client_line_.append(bytes.substr(pos));
        if (client_line_.size() >= max_command_line) {
            // Too long for a command and not finished: it is never held,
            // what came goes on now (or is dropped) and the rest as it comes.
            client_state_ =
                overlong_line(out) ? ClientState::overlong_dropped : ClientState::overlong_passed;
            client_line_.clear();
        }
        return bytes.size();
    }
    client_line_.append(bytes.substr(pos, lf + 1 - pos));
    if (client_line_.size() > max_command_line)
        overlong_line(out);
    else
        client_line(client_line_, out);
    client_line_.clear();
    return lf + 1;
}

std::size_t Pop3Session::take_rest_of_line(std::string_view bytes, std::size_t pos,
                                           SessionOutput* out)
{
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (client_state_ != ClientState::overlong_dropped)
        out->to_server.append(bytes.substr(pos, end - pos));
    if (lf != std::string_view::npos)
        client_state_ = ClientState::command_line;
    return end;
}

bool Pop3Session::overlong_line(SessionOutput* out)
{
    // Too long for a command: it goes on, and its answer is taken for a
    // one-line answer, as a server gives to such. A login where none is
    // taken before TLS (a long SASL token, say) is refused all the same.
    Pop3Command command;
    const bool refused = login_needs_tls_ && parse_command(client_line_).login != LoginStep::none;
    if (refused)
        command.shape = AnswerShape::login_refused;
    else
        out->to_server.append(client_line_);
    queue_command(command, out);
    return refused;
}

void Pop3Session::client_line(std::string_view line, SessionOutput* out)
{
    Pop3Command command = parse_command(line);
    if (command.shape == AnswerShape::refused_here && offer_stls_ && !logged_in_) {
        // Whether a login comes first is known in its turn.
        command.shape = AnswerShape::starts_tls;
        client_state_ = ClientState::paused;
    }
    if (login_needs_tls_ && command.login != LoginStep::none)
        command.shape = AnswerShape::login_refused;
    if (command.login != LoginStep::none && !answered_here(command.shape)) {
        if (auto name = login_name_in(line))
            login_candidate_ = std::move(*name);
        else if (command.login == LoginStep::begins || command.shape == AnswerShape::sasl)
            login_candidate_.clear();
    }
    if (!answered_here(command.shape)) {
        out->to_server.append(line);
        client_quit_ = client_quit_ || command.quits;
    }
    queue_command(command, out);
}

bool Pop3Session::answer_here(AnswerShape shape, SessionOutput* out)
{
    switch (shape) {
    case AnswerShape::refused_here:
        out->to_client.append(offer_stls_ ? stls_after_login : stls_refusal);
        return true;
    case AnswerShape::starts_tls:
        if (logged_in_) {
            out->to_client.append(stls_after_login);
            client_state_ = ClientState::command_line;
            return true;
        }
        out->to_client.append(stls_acceptance);
        out->start_client_tls = true;
        return true;
    case AnswerShape::login_refused:
        out->to_client.append(plaintext_login_refusal);
        return true;
    default:
        return false;
    }
}

bool Pop3Session::dropped_capability(std::string_view line) const
{
    // STLS would take the session past the filter; a login the proxy would
    // refuse is not offered.
    if (begins_with_word_nocase(line, "STLS"))
        return true;
    return login_needs_tls_
        && (begins_with_word_nocase(line, "USER") || begins_with_word_nocase(line, "SASL"));
}

void Pop3Session::queue_command(const Pop3Command& command, SessionOutput* out)
{
    if (waiting_.empty() && answer_here(command.shape, out))
        return;
    waiting_.push_back(command);
}

void Pop3Session::answered(SessionOutput* out)
{
    waiting_.pop_front();
    // Answers of our own go out in their command's turn.
    while (!waiting_.empty() && answer_here(waiting_.front().shape, out))
        waiting_.pop_front();
}

void Pop3Session::client_tls_started()
{
    client_state_ = ClientState::command_line;
    offer_stls_ = false;
    login_needs_tls_ = false;
}

std::size_t Pop3Session::from_server(std::string_view bytes, SessionOutput* out)
{
    std::size_t used = 0;
    while (used < bytes.size() && !held_complete_) {
        std::string_view rest = bytes.substr(used);
        switch (state_) {
        case ServerState::status_line:
            used += take_status(rest, out);
            break;
        case ServerState::status_overlong: {
            std::size_t lf = rest.find('\n');
            std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
            out->to_client.append(rest.substr(0, take));
            used += take;
            if (lf != std::string_view::npos) {
                state_ = overlong_next_;
                end_.reset();
                capability_.clear();
            }
            break;
        }
        case ServerState::streamed_body:
            used += take_streamed(rest, out);
            break;
        case ServerState::capability_body:
            used += take_capabilities(rest, out);
            break;
        case ServerState::held_body:
            used += take_held(rest, out);
            break;
        }
    }
    return used;
}

std::size_t Pop3Session::take_status(std::string_view bytes, SessionOutput* out)
{
    std::size_t lf = bytes.find('\n');
    std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (status_.size() + take > max_status_line) {
        // No status line within POP3's bound: judge by its start, pass the
        // rest on as it comes.
        std::size_t room = max_status_line - status_.size();
        status_.append(bytes.substr(0, room));
        begin_answer(status_, false, out);
        status_.clear();
        return room;
    }
    status_.append(bytes.substr(0, take));
    if (lf != std::string_view::npos) {
        begin_answer(status_, true, out);
        status_.clear();
    }
    return take;
}

void Pop3Session::begin_answer(std::string_view line, bool whole, SessionOutput* out)
{
    // What follows an overlong line once it ends, unless set below.
    overlong_next_ = ServerState::status_line;
    if (!whole)
        state_ = ServerState::status_overlong;

    if (waiting_.empty()) {
        // Nothing asked for it (a server's farewell, say): pass it on.
        out->to_client.append(line);
        return;
    }
    const Pop3Command head = waiting_.front();
    const bool ok = is_ok_status(line);
    if (ok && head.login == LoginStep::completes) {
        logged_in_ = true;
        login_name_ = login_candidate_;
    }

    if (head.shape == AnswerShape::sasl) {
        out->to_client.append(line);
        if (!ok && !is_err_status(line) && line.starts_with('+'))
            ++responses_owed_;  // a challenge: the client's next line answers it
        else
            answered(out);
        return;
    }
    if (!ok || head.shape == AnswerShape::single_line) {
        if (head.shape == AnswerShape::retrieve && is_err_status(line))
            out->refused_retrievals.emplace_back(line);
        out->to_client.append(line);
        answered(out);
        return;
    }

    // A multi-line body follows.
    ServerState body = ServerState::streamed_body;
    if (head.shape == AnswerShape::capabilities)
        body = ServerState::capability_body;
    else if ((head.shape == AnswerShape::retrieve || head.shape == AnswerShape::top) && whole)
        body = ServerState::held_body;

    end_.reset();
    capability_.clear();
    capability_overlong_ = false;
    if (body == ServerState::held_body) {
        held_.shape = head.shape;
        held_.top_lines = head.top_lines;
        held_.status_line.assign(line);
        held_.body.clear();
        held_.body.reserve(held_reservation(line, held_limit_));
        state_ = body;
        return;
    }
    // A status line we cannot rewrite: its answer goes on as it comes.
    out->to_client.append(line);
    if (whole)
        state_ = body;
    else
        overlong_next_ = body;
}

std::size_t Pop3Session::take_streamed(std::string_view bytes, SessionOutput* out)
{
    std::size_t end = end_.scan(bytes);
    if (end == std::string_view::npos) {
        out->to_client.append(bytes);
        return bytes.size();
    }
    out->to_client.append(bytes.substr(0, end));
    state_ = ServerState::status_line;
    answered(out);
    return end;
}

std::size_t Pop3Session::take_capabilities(std::string_view bytes, SessionOutput* out)
{
    std::size_t used = 0;
    while (used < bytes.size()) {
        std::size_t lf = bytes.find('\n', used);
        std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        std::string_view piece = bytes.substr(used, end - used);
        used = end;
        if (capability_overlong_) {
            out->to_client.append(piece);
            capability_overlong_ = lf == std::string_view::npos;
            continue;
        }
        if (lf == std::string_view::npos) {
            if (capability_.size() + piece.size() > max_capability_line) {
                out->to_client.append(capability_);
                out->to_client.append(piece);
                capability_.clear();
                capability_overlong_ = true;
            } else {
                capability_.append(piece);
            }
            continue;
        }
        capability_.append(piece);
        if (is_terminating(capability_)) {
            if (offer_stls_)
                out->to_client.append("STLS\r\n");  // ours, in place of any the server has
            out->to_client.append(capability_);
            capability_.clear();
            state_ = ServerState::status_line;
            answered(out);
            return used;
        }
        if (!dropped_capability(capability_))
            out->to_client.append(capability_);
        capability_.clear();
    }
    return used;
}

std::size_t Pop3Session::take_held(std::string_view bytes, SessionOutput* out)
{
    std::size_t end = end_.scan(bytes);
    std::size_t take = end == std::string_view::npos ? bytes.size() : end;
    if (held_.body.size() + take > held_limit_) {
        // Too large to hold: what came so far goes on, the rest follows as
        // it comes, and the client still gets the whole message.
        ++out->unheld_answers;
        // With this piece, so that a header it holds is looked at too: the
        // piece is one read, so the answer outgrows the limit by that only.
        held_.body.append(bytes.substr(0, take));
        append_held_untagged(out);
        std::string().swap(held_.body);
        if (end != std::string_view::npos) {
            state_ = ServerState::status_line;
            answered(out);
        } else {
            state_ = ServerState::streamed_body;
        }
        return take;
    }
    held_.body.append(bytes.substr(0, take));
    if (end != std::string_view::npos) {
        held_complete_ = true;
        state_ = ServerState::status_line;
    }
    return take;
}

void Pop3Session::append_held_untagged(SessionOutput* out)
{
    rename_verdict_fields(std::span<char>(held_.body.data(), header_block_end(held_.body)));
    out->to_client.append(held_.status_line);
    out->to_client.append(held_.body);
}

void Pop3Session::pass_on_held(SessionOutput* out)
{
    append_held_untagged(out);
    release_held(out);
}

void Pop3Session::release_held(SessionOutput* out)
{
    held_complete_ = false;
    std::string().swap(held_.body);
    held_.status_line.clear();
    answered(out);
}

void Pop3Session::server_closed(SessionOutput* out)
{
    switch (state_) {
    case ServerState::status_line:
        out->to_client.append(status_);
        break;
    case ServerState::capability_body:
        out->to_client.append(capability_);
        break;
    case ServerState::held_body:
        append_held_untagged(out);
        break;
    case ServerState::status_overlong:
    case ServerState::streamed_body:
        break;
    }
    status_.clear();
    capability_.clear();
    std::string().swap(held_.body);
}

}  // namespace vandrel
