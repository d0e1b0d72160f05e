/*
 * Makes a health-check result with a fresh random UUID as its identifier.
 */
#include "core/agenttools/HealthCheckResult.h"

HealthCheckResult HealthCheckResult::make(QString title, Status status, QString command, QString output)
{
    return HealthCheckResult {QUuid::createUuid(), std::move(title), status, std::move(command), std::move(output)};
}
