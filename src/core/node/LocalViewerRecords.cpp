/*
 * Writes and reads the local viewer's JSON records. Each reading builds a Reader over the object,
 * fills every field in turn, and at the end keeps the record only if the reader is still ok().
 * This lets field reads run one after another without checks in between. Task dates go out as Unix
 * seconds through writeDate and come in through readClientDate. The account model's user and
 * invite have JSON with another date form, so their date keys are rewritten on the way out
 * (withUnixDates) and on the way in (withReferenceDates). BootstrapResponse and
 * AuthContextResponse read their nested lists element by element, and one bad element fails the
 * whole response.
 */
#include "core/node/LocalViewerRecords.h"

#include "core/common/Json.h"
#include "core/common/JsonRecord.h"
#include "core/common/UuidText.h"

#include <cmath>

namespace LocalViewer {

namespace {

    // JsonRecordReader with the wire's date form.
    class Reader : public JsonRecordReader
    {
    public:
        using JsonRecordReader::JsonRecordReader;

        // Reads a required date. It does nothing if the reader has already failed, and records
        // "Missing <key>" when the key is absent. Otherwise it takes readClientDate's error
        // message as the reader's failure. Every failure returns a default TimePoint; callers
        // throw it away, because ok() is then false.
        TimePoint wireDate(const QString &key)
        {
            if (!ok())
                return {};
            if (isAbsent(key)) {
                fail(QStringLiteral("Missing %1").arg(key));
                return {};
            }
            Result<TimePoint> date = readClientDate(object().value(key));
            if (!date) {
                fail(date.errorMessage());
                return {};
            }
            return *date;
        }

        // Status words go through the reader's generic enumeration read, with taskStatusFromRaw as
        // the text-to-value mapping.
        BL_TaskStatus status(const QString &key) { return enumeration<BL_TaskStatus>(key, taskStatusFromRaw); }
    };

    // An unset optional leaves its key out entirely; it is never written as null. On reading, that
    // key is simply absent.
    void putOptional(QJsonObject &object, const QString &key, const std::optional<QString> &value)
    {
        if (value)
            object.insert(key, *value);
    }

    // UUID optionals are written as upper-case text, the same form uuid() below gives required
    // ids.
    void putOptional(QJsonObject &object, const QString &key, const std::optional<QUuid> &value)
    {
        if (value)
            object.insert(key, UuidText::upper(*value));
    }

    // Bytes go out as Base64 text through Json::base64; an unset value leaves the key out.
    void putOptionalBytes(QJsonObject &object, const QString &key, const std::optional<QByteArray> &value)
    {
        if (value)
            object.insert(key, Json::base64(*value));
    }

    QJsonValue uuid(const QUuid &id)
    {
        return UuidText::upper(id);
    }

    // Turns a filled-in record into a result. If any field read along the way failed, the whole
    // record is discarded and only "nothing" is returned; the reader's message is lost here.
    template<typename T> std::optional<T> finish(const Reader &reader, T value)
    {
        if (!reader.ok())
            return std::nullopt;
        return value;
    }

    // Rewrites the named date keys of a record between the account model's own
    // form (seconds since 2001) and the wire's (Unix seconds).
    QJsonObject withUnixDates(QJsonObject object, std::initializer_list<const char *> keys)
    {
        // Only keys whose value parses as the model's date are rewritten. A missing or unparsable
        // value is left as it was, so the key is neither added nor altered.
        for (const char *key : keys) {
            const QString name = QString::fromLatin1(key);
            const std::optional<TimePoint> date = TimePoint::fromJson(object.value(name));
            if (date)
                object.insert(name, writeDate(*date));
        }
        return object;
    }

    // The reverse of withUnixDates, with one difference: a present date that readClientDate cannot
    // read fails the whole object instead of being left as it is.
    std::optional<QJsonObject> withReferenceDates(QJsonObject object, std::initializer_list<const char *> keys)
    {
        for (const char *key : keys) {
            const QString name = QString::fromLatin1(key);
            const QJsonValue value = object.value(name);
            // Absent or null keys are skipped and stay absent or null; the record's own reader
            // decides whether that is an error.
            if (value.isUndefined() || value.isNull())
                continue; // the record's own reader reports the missing field
            Result<TimePoint> date = readClientDate(value);
            if (!date)
                return std::nullopt;
            // Written back in the model's form (TimePoint::toJson), so BL_User::fromJson and
            // BL_Invite::fromJson read the object unchanged apart from its dates.
            object.insert(name, date->toJson());
        }
        return object;
    }

} // namespace

// The loose reading is tried first. Only when it fails does the value's kind choose the message: a
// string gets its text quoted in the error, and any other kind gets a generic one.
Result<TimePoint> readClientDate(const QJsonValue &value)
{
    // The task files' reading, but a finite number outside the calendar
    // still names an instant.
    if (auto date = TimePoint::fromLooseDate(value, TimePoint::OutOfCalendar::Accept))
        return *date;
    if (value.isString())
        return Error::make(QStringLiteral("Invalid date string format: ") + value.toString());
    return Error::make(QStringLiteral("Unsupported date format for client-node sync."));
}

// Dates leave as the number unixSeconds() gives, which readClientDate reads back as a number.
QJsonValue writeDate(const TimePoint &date)
{
    return date.unixSeconds();
}

// TaskSummary

QJsonObject TaskSummary::toJson() const
{
    // Required fields are always written; each optional is added only when it is set.
    QJsonObject object {{"id", uuid(id)}, {"projectID", uuid(projectID)}, {"status", status}, {"title", title},
        {"updatedAt", writeDate(updatedAt)}};
    putOptional(object, "workerState", workerState);
    putOptional(object, "delegationState", delegationState);
    putOptional(object, "detectedURL", detectedURL);
    // History and conversation blobs go out as Base64 text, which optionalBytes reads back on the
    // other side.
    putOptionalBytes(object, "taskHistoryData", taskHistoryData);
    putOptionalBytes(object, "taskConversationData", taskConversationData);
    putOptional(object, "submitterUsername", submitterUsername);
    return object;
}

// A thin wrapper over read that keeps the record and drops the error message. WorkspaceSummary and
// BootstrapResponse follow the same pattern.
std::optional<TaskSummary> TaskSummary::fromJson(const QJsonValue &json)
{
    Result<TaskSummary> read = TaskSummary::read(json);
    return read ? std::optional<TaskSummary>(std::move(read).value()) : std::nullopt;
}

Result<TaskSummary> TaskSummary::read(const QJsonValue &json)
{
    // A non-object is rejected before a Reader is built, with a message that names the record.
    if (!json.isObject())
        return Error::make(QStringLiteral("TaskSummary: expected a JSON object."));
    // Every field is read even after an earlier one fails. The reader's error is checked once,
    // after all of them.
    Reader r(json.toObject(), "TaskSummary");
    TaskSummary s;
    s.id = r.uuid("id");
    s.projectID = r.uuid("projectID");
    s.status = r.string("status");
    s.workerState = r.optionalString("workerState");
    s.delegationState = r.optionalString("delegationState");
    s.title = r.string("title");
    // The summary's only date is required: a missing or unreadable updatedAt fails the summary.
    s.updatedAt = r.wireDate("updatedAt");
    s.detectedURL = r.optionalString("detectedURL");
    s.taskHistoryData = r.optionalBytes("taskHistoryData");
    s.taskConversationData = r.optionalBytes("taskConversationData");
    s.submitterUsername = r.optionalString("submitterUsername");
    if (!r.ok())
        return Error::make(r.error());
    return s;
}

// WorkspaceSummary

QJsonObject WorkspaceSummary::toJson() const
{
    // The five counts are written as plain JSON numbers.
    return QJsonObject {{"id", uuid(id)}, {"name", name}, {"backlog", backlog}, {"queued", queued},
        {"inProgress", inProgress}, {"completed", completed}, {"failed", failed}};
}

std::optional<WorkspaceSummary> WorkspaceSummary::fromJson(const QJsonValue &json)
{
    Result<WorkspaceSummary> read = WorkspaceSummary::read(json);
    return read ? std::optional<WorkspaceSummary>(std::move(read).value()) : std::nullopt;
}

Result<WorkspaceSummary> WorkspaceSummary::read(const QJsonValue &json)
{
    if (!json.isObject())
        return Error::make(QStringLiteral("WorkspaceSummary: expected a JSON object."));
    Reader r(json.toObject(), "WorkspaceSummary");
    WorkspaceSummary s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.backlog = r.integer("backlog");
    s.queued = r.integer("queued");
    s.inProgress = r.integer("inProgress");
    s.completed = r.integer("completed");
    s.failed = r.integer("failed");
    if (!r.ok())
        return Error::make(r.error());
    return s;
}

// BootstrapResponse

QJsonObject BootstrapResponse::toJson() const
{
    // Both lists go out as arrays through listToJson, even when empty; the active workspace id is
    // left out when none is set.
    QJsonObject object {{"workspaces", listToJson(workspaces)}, {"tasks", listToJson(tasks)}};
    putOptional(object, "activeWorkspaceID", activeWorkspaceID);
    return object;
}

std::optional<BootstrapResponse> BootstrapResponse::fromJson(const QJsonValue &json)
{
    Result<BootstrapResponse> read = BootstrapResponse::read(json);
    return read ? std::optional<BootstrapResponse>(std::move(read).value()) : std::nullopt;
}

Result<BootstrapResponse> BootstrapResponse::read(const QJsonValue &json)
{
    if (!json.isObject())
        return Error::make(QStringLiteral("BootstrapResponse: expected a JSON object."));
    Reader r(json.toObject(), "BootstrapResponse");
    BootstrapResponse s;
    // The top-level keys are all checked before any list element is read. A missing or wrong-kind
    // list therefore fails with the reader's message, not with an element's.
    s.activeWorkspaceID = r.optionalUuid("activeWorkspaceID");
    const QJsonArray workspaces = r.array("workspaces");
    const QJsonArray tasks = r.array("tasks");
    if (!r.ok())
        return Error::make(r.error());
    // Elements are read in order, and the first bad one ends the reading with that element's own
    // message. For example, if the third workspace fails, the first two are discarded and the
    // tasks are never read.
    for (const QJsonValue &element : workspaces) {
        Result<WorkspaceSummary> workspace = WorkspaceSummary::read(element);
        if (!workspace)
            return workspace.error();
        s.workspaces.append(std::move(workspace).value());
    }
    for (const QJsonValue &element : tasks) {
        Result<TaskSummary> task = TaskSummary::read(element);
        if (!task)
            return task.error();
        s.tasks.append(std::move(task).value());
    }
    return s;
}

// A body that does not parse returns the parser's message. Parsed JSON goes through the same
// reading as a value.
Result<BootstrapResponse> BootstrapResponse::read(const QByteArray &body)
{
    QString parseError;
    const std::optional<QJsonValue> json = Json::parseFragment(body, &parseError);
    if (!json)
        return Error::make(parseError);
    return read(*json);
}

// TaskDetailResponse

QJsonObject TaskDetailResponse::toJson() const
{
    // Unlike TaskSummary, the worker and delegation states are required and always written, and
    // all three dates go out as Unix seconds.
    QJsonObject object {{"id", uuid(id)}, {"projectID", uuid(projectID)}, {"status", status},
        {"workerState", workerState}, {"delegationState", delegationState}, {"createdAt", writeDate(createdAt)},
        {"updatedAt", writeDate(updatedAt)}, {"lastActivityAt", writeDate(lastActivityAt)}, {"inputJSON", inputJSON},
        {"metadataJSON", metadataJSON}, {"historyJSON", historyJSON}, {"conversationJSON", conversationJSON}};
    putOptional(object, "workerSessionKey", workerSessionKey);
    putOptional(object, "outputText", outputText);
    putOptional(object, "gitDiffState", gitDiffState);
    putOptional(object, "gitDiffSummaryJSON", gitDiffSummaryJSON);
    putOptional(object, "gitDiffPatch", gitDiffPatch);
    putOptional(object, "gitDiffErrorMessage", gitDiffErrorMessage);
    putOptional(object, "stdoutLogTail", stdoutLogTail);
    putOptional(object, "submitterUsername", submitterUsername);
    return object;
}

// Reads with the same Reader but reports only success or nothing; finish drops the reader's
// message.
std::optional<TaskDetailResponse> TaskDetailResponse::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "TaskDetailResponse");
    TaskDetailResponse s;
    s.id = r.uuid("id");
    s.projectID = r.uuid("projectID");
    s.status = r.string("status");
    s.workerState = r.string("workerState");
    s.delegationState = r.string("delegationState");
    s.workerSessionKey = r.optionalString("workerSessionKey");
    // All three dates are required and read by the client rule through wireDate.
    s.createdAt = r.wireDate("createdAt");
    s.updatedAt = r.wireDate("updatedAt");
    s.lastActivityAt = r.wireDate("lastActivityAt");
    s.inputJSON = r.string("inputJSON");
    s.metadataJSON = r.string("metadataJSON");
    s.outputText = r.optionalString("outputText");
    s.gitDiffState = r.optionalString("gitDiffState");
    s.gitDiffSummaryJSON = r.optionalString("gitDiffSummaryJSON");
    s.gitDiffPatch = r.optionalString("gitDiffPatch");
    s.gitDiffErrorMessage = r.optionalString("gitDiffErrorMessage");
    s.historyJSON = r.string("historyJSON");
    s.conversationJSON = r.string("conversationJSON");
    s.stdoutLogTail = r.optionalString("stdoutLogTail");
    s.submitterUsername = r.optionalString("submitterUsername");
    return finish(r, s);
}

// Requests

QJsonObject CreateTaskRequest::toJson() const
{
    // The status is written as its raw text through rawValue and read back through the reader's
    // status(), that is, taskStatusFromRaw.
    QJsonObject object {{"description", description}, {"status", rawValue(status)}};
    putOptional(object, "projectID", projectID);
    putOptional(object, "submitterIP", submitterIP);
    putOptional(object, "submitterMAC", submitterMAC);
    putOptional(object, "submitterUsername", submitterUsername);
    putOptional(object, "title", title);
    putOptional(object, "acceptanceCriteria", acceptanceCriteria);
    putOptional(object, "priority", priority);
    putOptional(object, "sizeEstimate", sizeEstimate);
    return object;
}

std::optional<CreateTaskRequest> CreateTaskRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CreateTaskRequest");
    CreateTaskRequest s;
    // Only description and status are required; a missing projectID leaves the optional empty.
    s.projectID = r.optionalUuid("projectID");
    s.description = r.string("description");
    s.status = r.status("status");
    s.submitterIP = r.optionalString("submitterIP");
    s.submitterMAC = r.optionalString("submitterMAC");
    s.submitterUsername = r.optionalString("submitterUsername");
    s.title = r.optionalString("title");
    s.acceptanceCriteria = r.optionalString("acceptanceCriteria");
    s.priority = r.optionalString("priority");
    s.sizeEstimate = r.optionalString("sizeEstimate");
    return finish(r, s);
}

QJsonObject CreateWorkspaceRequest::toJson() const
{
    return QJsonObject {{"name", name}};
}

std::optional<CreateWorkspaceRequest> CreateWorkspaceRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CreateWorkspaceRequest");
    CreateWorkspaceRequest s;
    s.name = r.string("name");
    return finish(r, s);
}

QJsonObject CreateWorkspaceResponse::toJson() const
{
    return QJsonObject {{"workspace", workspace.toJson()}, {"rootPath", rootPath}};
}

std::optional<CreateWorkspaceResponse> CreateWorkspaceResponse::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CreateWorkspaceResponse");
    // The nested workspace is first taken as an object through the reader, so its presence and
    // kind are checked together with rootPath before its fields are read.
    const QJsonObject workspace = r.object("workspace");
    CreateWorkspaceResponse s;
    s.rootPath = r.string("rootPath");
    if (!r.ok())
        return std::nullopt;
    // A nested workspace that fails its own reading fails the response, even though the outer
    // reader stayed ok.
    auto summary = WorkspaceSummary::fromJson(workspace);
    if (!summary)
        return std::nullopt;
    s.workspace = *summary;
    return s;
}

QJsonObject MoveTaskRequest::toJson() const
{
    // All three fields are required; the status goes out as its raw text.
    return QJsonObject {{"projectID", uuid(projectID)}, {"taskID", uuid(taskID)}, {"status", rawValue(status)}};
}

std::optional<MoveTaskRequest> MoveTaskRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "MoveTaskRequest");
    MoveTaskRequest s;
    s.projectID = r.uuid("projectID");
    s.taskID = r.uuid("taskID");
    s.status = r.status("status");
    return finish(r, s);
}

QJsonObject DeleteTaskRequest::toJson() const
{
    return QJsonObject {{"projectID", uuid(projectID)}, {"taskID", uuid(taskID)}};
}

std::optional<DeleteTaskRequest> DeleteTaskRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "DeleteTaskRequest");
    DeleteTaskRequest s;
    s.projectID = r.uuid("projectID");
    s.taskID = r.uuid("taskID");
    return finish(r, s);
}

QJsonObject CancelTaskRequest::toJson() const
{
    QJsonObject object {{"projectID", uuid(projectID)}, {"taskID", uuid(taskID)}};
    // The source is written only when set, and read back as an optional string.
    putOptional(object, "source", source);
    return object;
}

std::optional<CancelTaskRequest> CancelTaskRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CancelTaskRequest");
    CancelTaskRequest s;
    s.projectID = r.uuid("projectID");
    s.taskID = r.uuid("taskID");
    s.source = r.optionalString("source");
    return finish(r, s);
}

QJsonObject ClearDoneTasksRequest::toJson() const
{
    return QJsonObject {{"projectID", uuid(projectID)}};
}

std::optional<ClearDoneTasksRequest> ClearDoneTasksRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "ClearDoneTasksRequest");
    ClearDoneTasksRequest s;
    s.projectID = r.uuid("projectID");
    return finish(r, s);
}

// Account records

QJsonObject OrganizationSummary::toJson() const
{
    return QJsonObject {
        {"id", uuid(id)}, {"name", name}, {"slug", slug}, {"teamCount", teamCount}, {"workspaceCount", workspaceCount}};
}

std::optional<OrganizationSummary> OrganizationSummary::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "OrganizationSummary");
    OrganizationSummary s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.slug = r.string("slug");
    s.teamCount = r.integer("teamCount");
    s.workspaceCount = r.integer("workspaceCount");
    return finish(r, s);
}

QJsonObject TeamSummary::toJson() const
{
    QJsonObject object {{"id", uuid(id)}, {"name", name}};
    putOptional(object, "organizationID", organizationID);
    return object;
}

std::optional<TeamSummary> TeamSummary::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "TeamSummary");
    TeamSummary s;
    s.id = r.uuid("id");
    s.organizationID = r.optionalUuid("organizationID");
    s.name = r.string("name");
    return finish(r, s);
}

QJsonObject MainNodeSummary::toJson() const
{
    QJsonObject object {{"id", uuid(id)}, {"organizationID", uuid(organizationID)}, {"name", name}, {"status", status}};
    putOptional(object, "hostLabel", hostLabel);
    return object;
}

std::optional<MainNodeSummary> MainNodeSummary::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "MainNodeSummary");
    MainNodeSummary s;
    s.id = r.uuid("id");
    s.organizationID = r.uuid("organizationID");
    s.name = r.string("name");
    s.hostLabel = r.optionalString("hostLabel");
    s.status = r.string("status");
    return finish(r, s);
}

QJsonObject AuthContextResponse::toJson() const
{
    // The user goes through userToJson so its dates are Unix seconds like every other record here,
    // not in the model's own form.
    return QJsonObject {{"user", userToJson(user)}, {"organizations", listToJson(organizations)},
        {"teams", listToJson(teams)}, {"workspaces", listToJson(workspaces)}, {"mainNodes", listToJson(mainNodes)}};
}

std::optional<AuthContextResponse> AuthContextResponse::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    // Reads without a Reader: each part has its own function, and the response exists only when
    // all five succeed. A missing list key gives an undefined value, which is not an array, so
    // listFromJson returns nothing.
    const QJsonObject object = json.toObject();
    auto user = userFromJson(object.value("user"));
    auto organizations = listFromJson<OrganizationSummary>(object.value("organizations"));
    auto teams = listFromJson<TeamSummary>(object.value("teams"));
    auto workspaces = listFromJson<WorkspaceSummary>(object.value("workspaces"));
    auto mainNodes = listFromJson<MainNodeSummary>(object.value("mainNodes"));
    if (!user || !organizations || !teams || !workspaces || !mainNodes)
        return std::nullopt;
    return AuthContextResponse {*user, *organizations, *teams, *workspaces, *mainNodes};
}

QJsonObject CreateTeamRequest::toJson() const
{
    QJsonObject object {{"name", name}};
    putOptional(object, "organizationID", organizationID);
    return object;
}

std::optional<CreateTeamRequest> CreateTeamRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CreateTeamRequest");
    CreateTeamRequest s;
    s.organizationID = r.optionalUuid("organizationID");
    s.name = r.string("name");
    return finish(r, s);
}

QJsonObject CreateInviteRequest::toJson() const
{
    QJsonObject object {{"organizationID", uuid(organizationID)}, {"role", rawValue(role)}};
    putOptional(object, "teamID", teamID);
    putOptional(object, "email", email);
    // The expiry is written as a plain number only when set; optionalNumber reads it back as a
    // double.
    if (expiresInSeconds)
        object.insert("expiresInSeconds", *expiresInSeconds);
    return object;
}

std::optional<CreateInviteRequest> CreateInviteRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "CreateInviteRequest");
    CreateInviteRequest s;
    s.organizationID = r.uuid("organizationID");
    s.teamID = r.optionalUuid("teamID");
    // The role goes through the generic enumeration read, with teamMembershipRoleFromRaw as the
    // mapping.
    s.role = r.enumeration<BL_TeamMembershipRole>("role", teamMembershipRoleFromRaw);
    s.email = r.optionalString("email");
    s.expiresInSeconds = r.optionalNumber("expiresInSeconds");
    return finish(r, s);
}

QJsonObject AcceptInviteRequest::toJson() const
{
    QJsonObject object {{"token", token}, {"name", name}};
    putOptional(object, "email", email);
    putOptional(object, "googleSubjectID", googleSubjectID);
    return object;
}

std::optional<AcceptInviteRequest> AcceptInviteRequest::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    Reader r(json.toObject(), "AcceptInviteRequest");
    AcceptInviteRequest s;
    s.token = r.string("token");
    s.name = r.string("name");
    s.email = r.optionalString("email");
    s.googleSubjectID = r.optionalString("googleSubjectID");
    return finish(r, s);
}

// The account model's records on the wire

QJsonObject userToJson(const BL_User &user)
{
    // Only createdAt and updatedAt are rewritten; the rest of the model's JSON passes through
    // unchanged.
    return withUnixDates(user.toJson(), {"createdAt", "updatedAt"});
}

std::optional<BL_User> userFromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    // Dates are brought back to the model's form before BL_User::fromJson sees the object. An
    // unreadable date fails here, before the model reads anything.
    auto object = withReferenceDates(json.toObject(), {"createdAt", "updatedAt"});
    if (!object)
        return std::nullopt;
    Result<BL_User> user = BL_User::fromJson(*object);
    // The model's own error message is dropped; callers only learn that the user could not be
    // read.
    if (!user)
        return std::nullopt;
    return *user;
}

QJsonObject inviteToJson(const BL_Invite &invite)
{
    // An invite carries a third date, expiresAt, which is rewritten along with createdAt and
    // updatedAt.
    return withUnixDates(invite.toJson(), {"expiresAt", "createdAt", "updatedAt"});
}

std::optional<BL_Invite> inviteFromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return std::nullopt;
    // The same three keys as inviteToJson, converted back before BL_Invite::fromJson reads the
    // object.
    auto object = withReferenceDates(json.toObject(), {"expiresAt", "createdAt", "updatedAt"});
    if (!object)
        return std::nullopt;
    Result<BL_Invite> invite = BL_Invite::fromJson(*object);
    if (!invite)
        return std::nullopt;
    return *invite;
}

QByteArray encode(const QJsonObject &object)
{
    // Json::write gives the compact bytes sent as an answer body, whether the answer is an object
    // or a bare array.
    return Json::write(object);
}

QByteArray encode(const QJsonArray &array)
{
    return Json::write(array);
}

std::optional<QJsonObject> decodeObject(const QByteArray &body)
{
    // No error text is kept: broken JSON and JSON of another kind both give nothing.
    return Json::parseObject(body);
}

} // namespace LocalViewer
