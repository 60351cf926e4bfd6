/*
 * Asks the running server for its status or has it enter or delete a saved device password,
 * sending one request through the window channel and decoding its answer. Ask is the shared path.
 * It finds the window by class and caption, waits up to kAnswerTimeoutMs for a reply, and turns a
 * missing window or missing reply into a message and an exit code. The two commands encode their
 * request, pass it through Ask, decode the bytes and print the result. Every exit is 0,
 * kExitFailure or kExitNoServer.
 */
#include "tools/vek-cfg/ServerCommands.h"

#include "link/LinkConstants.h"
#include "platform/Folders.h"
#include "platform/WindowChannel.h"
#include "server/core/ServerStatus_Request.h"
#include "tools/vek-cfg/CommandLine.h"
#include "tools/vek-cfg/Output.h"
#include "tools/vek-cfg/PasswordInput.h"
#include "tools/vek-cfg/StatusTable.h"

#include <QJsonDocument>

#include <optional>

namespace vekcfg {
namespace {

// At most 10 seconds for the server to answer one request before Ask reports that it did not
// answer.
constexpr int kAnswerTimeoutMs = 10000;

// Names the runtime folder in the message, because the server is looked for only among this user's
// windows there.
int NoServer() {
    Err(QStringLiteral("vek-cfg: no VekOpcServer of this user is running (runtime folder %1)\n")
            .arg(platform::RuntimeDir()));
    return kExitNoServer;
}

// The server's answer; nothing after naming what went wrong.
std::optional<QByteArray> Ask(int message, const QByteArray& payload, int& exitCode) {
    const platform::TWindowAnswer answer = platform::SendWindowRequest(
        kServerWindowClass, kServerWindowCaption, message, payload, kAnswerTimeoutMs);
    switch (answer.Status) {
        case platform::TWindowAnswer::TStatus::NoWindow:
            exitCode = NoServer();
            return std::nullopt;
        case platform::TWindowAnswer::TStatus::NoAnswer:
            Err(QStringLiteral("vek-cfg: the running VekOpcServer did not answer\n"));
            exitCode = kExitFailure;
            return std::nullopt;
        case platform::TWindowAnswer::TStatus::Answered:
            break;
    }
    return answer.Answer;
}

// Saved and Deleted print to standard output and return 0. Every refusal prints to standard error
// and falls through to kExitFailure.
int ReportPasswordResult(TPasswordResult result, const QString& dispName) {
    switch (result) {
        case TPasswordResult::Saved:
            Out(QStringLiteral("密码已保存 [%1]\n").arg(dispName));
            return 0;
        case TPasswordResult::Deleted:
            Out(QStringLiteral("The saved password of %1 was deleted; the project restarts with error 8 "
                               "(未输入密码).\n")
                    .arg(dispName));
            return 0;
        case TPasswordResult::NotFound:
            Err(QStringLiteral("vek-cfg: the server has no project named %1\n").arg(dispName));
            break;
        case TPasswordResult::Ambiguous:
            Err(QStringLiteral("vek-cfg: the server has several projects named %1\n").arg(dispName));
            break;
        case TPasswordResult::InConfiguration:
            Err(QStringLiteral("vek-cfg: the password of %1 is stored in the configuration; change it with "
                               "the manager\n")
                    .arg(dispName));
            break;
        case TPasswordResult::NotAsked:
            Err(QStringLiteral("vek-cfg: %1 runs or has no error: no password is asked for\n").arg(dispName));
            break;
        case TPasswordResult::BadRequest:
            Err(QStringLiteral("vek-cfg: the server did not understand the request\n"));
            break;
    }
    return kExitFailure;
}

}  // namespace

int ServerStatus(TStatusFormat format, bool diagnostic) {
    int exitCode = 0;
    // The diagnostic flag travels inside the request, so the server decides whether the diagnostic
    // pairs are included in the answer.
    const std::optional<QByteArray> answer = Ask(WM_SERVER_STATUS, EncodeStatusRequest(diagnostic), exitCode);
    if (!answer) {
        return exitCode;
    }
    QString why;
    // why is filled by the decoder and is printed when the answer does not fit the expected
    // layout.
    const std::optional<TServerStatus> status = DecodeStatusAnswer(*answer, &why);
    if (!status) {
        Err(QStringLiteral("vek-cfg: the server's status does not fit: %1\n").arg(why));
        return kExitFailure;
    }
    if (format == TStatusFormat::Json) {
        Out(QJsonDocument(StatusToJson(*status)).toJson(QJsonDocument::Indented));
    } else {
        Out(StatusTable(*status));
    }
    return 0;
}

int ServerPassword(const QString& dispName, bool remove) {
    // Checked before prompting, so the user is never asked to type a password when no server runs.
    // Ask still reports a server that disappears in between.
    if (!platform::WindowExists(kServerWindowClass, kServerWindowCaption)) {
        return NoServer();
    }
    TPasswordRequest request;
    request.DispName = dispName;
    request.Delete = remove;
    if (!remove) {
        const std::optional<QString> password = ReadPassword(dispName);
        // Both end of input and an empty line are refused. Deleting goes through --delete, never
        // through an empty password.
        if (!password || password->isEmpty()) {
            Err(QStringLiteral("vek-cfg: no password given (use --delete to forget the saved one)\n"));
            return kExitFailure;
        }
        // The length is checked here, before anything is sent to the server.
        if (password->size() > LinkConstants::kMaxPasswordChars) {
            return Refused(
                QStringLiteral("a password has at most %1 characters").arg(LinkConstants::kMaxPasswordChars));
        }
        request.Password = *password;
    }
    int exitCode = 0;
    const std::optional<QByteArray> answer =
        Ask(WM_SERVER_PASSWORD, EncodePasswordRequest(request), exitCode);
    if (!answer) {
        return exitCode;
    }
    // An answer that decodes to no known result is treated as a failure rather than guessed at.
    const std::optional<TPasswordResult> result = DecodePasswordResult(*answer);
    if (!result) {
        Err(QStringLiteral("vek-cfg: the server's answer does not fit\n"));
        return kExitFailure;
    }
    return ReportPasswordResult(*result, dispName);
}

}  // namespace vekcfg
