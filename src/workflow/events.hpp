/*
 * Describes what a workflow run announces: the payload structs, the keys each payload is described
 * with, and the event names. Each fields_of overload pairs keys with member pointers and takes a
 * std::type_identity, so generic code can ask for the fields by type without having an instance.
 * The constants below tie an event name to one payload type, and kAll gathers them for code that
 * has to visit them all. A new event needs a payload with its overload, a constant and an entry in
 * kAll.
 */
#pragma once
// The events of workflow runs. Payload keys are in byte order, as their readers have always
// seen them.
#include <string>
#include <tuple>

#include "base/event.hpp"

namespace holvex::workflow::events {

// Shared by the paused and the resumed event, which carry the same single key; only the event name
// tells them apart.
struct ExecutionRef {
  std::string execution_id;
};
struct ExecutionStarted {
  std::string execution_id;
  std::string workflow_id;
};
struct ExecutionComplete {
  std::string execution_id;
  std::string status;
  std::string workflow_id;
};
struct StepStarted {
  std::string execution_id;
  std::string step_id;
};
struct StepCompleted {
  std::string execution_id;
  std::string status;
  std::string step_id;
};
struct CronTriggered {
  std::string execution_id;
  std::string workflow_id;
  std::string workflow_name;
};

inline constexpr auto fields_of(std::type_identity<ExecutionRef>) {
  return base::fields<ExecutionRef>("WorkflowExecutionRef", base::field("execution_id", &ExecutionRef::execution_id));
}
inline constexpr auto fields_of(std::type_identity<ExecutionStarted>) {
  using R = ExecutionStarted;
  return base::fields<R>("WorkflowExecutionStarted", base::field("execution_id", &R::execution_id),
                         base::field("workflow_id", &R::workflow_id));
}
inline constexpr auto fields_of(std::type_identity<ExecutionComplete>) {
  using R = ExecutionComplete;
  return base::fields<R>("WorkflowExecutionComplete", base::field("execution_id", &R::execution_id),
                         base::field("status", &R::status), base::field("workflow_id", &R::workflow_id));
}
inline constexpr auto fields_of(std::type_identity<StepStarted>) {
  using R = StepStarted;
  return base::fields<R>("WorkflowStepStarted", base::field("execution_id", &R::execution_id),
                         base::field("step_id", &R::step_id));
}
// Byte order puts status before step_id: both begin with "st", and 'a' sorts before 'e'.
inline constexpr auto fields_of(std::type_identity<StepCompleted>) {
  using R = StepCompleted;
  return base::fields<R>("WorkflowStepCompleted", base::field("execution_id", &R::execution_id),
                         base::field("status", &R::status), base::field("step_id", &R::step_id));
}
// workflow_id precedes workflow_name because 'i' sorts before 'n' at the first byte that differs.
inline constexpr auto fields_of(std::type_identity<CronTriggered>) {
  using R = CronTriggered;
  return base::fields<R>("WorkflowCronTriggered", base::field("execution_id", &R::execution_id),
                         base::field("workflow_id", &R::workflow_id), base::field("workflow_name", &R::workflow_name));
}

inline constexpr base::Event<ExecutionStarted> kExecutionStarted{"workflow-execution-started"};
inline constexpr base::Event<ExecutionComplete> kExecutionComplete{"workflow-execution-complete"};
inline constexpr base::Event<ExecutionRef> kExecutionPaused{"workflow-execution-paused"};
inline constexpr base::Event<ExecutionRef> kExecutionResumed{"workflow-execution-resumed"};
inline constexpr base::Event<StepStarted> kStepStarted{"workflow-step-started"};
inline constexpr base::Event<StepCompleted> kStepCompleted{"workflow-step-completed"};
inline constexpr base::Event<CronTriggered> kCronTriggered{"workflow-cron-triggered"};

// The payload types differ, so this is a tuple and has to be walked with templates such as
// std::apply, not with a plain loop.
inline constexpr auto kAll = std::tuple{kExecutionStarted, kExecutionComplete, kExecutionPaused, kExecutionResumed,
                                        kStepStarted,      kStepCompleted,     kCronTriggered};

}  // namespace holvex::workflow::events
