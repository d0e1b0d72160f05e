#pragma once

class CloudSyncGate;
class ErrorReporter;
class NodeRole;
class TaskPersistence;
class WorkspaceDirectory;

// What the concerns of the application state share: the workspace directory
// (the workspaces, their boards and figures) and the small services every
// concern may need. All of it outlives the concerns.
struct StateContext
{
    WorkspaceDirectory &workspaces;
    NodeRole &nodeRole;
    ErrorReporter &errors;
    CloudSyncGate &cloudSync;
    TaskPersistence &persistence;
};
