/*
 * Registers the handlers for workflows, their steps and runs, their templates and exchange as
 * text, and the notification channels. A handler reads its arguments and checks names first, then
 * works on the stored records through the shared Database, mostly under one hold of its lock.
 * Commands that start or steer a run also take the engine's mutex. Creating, updating and starting
 * a workflow enqueue a sync event once the change has succeeded. Channel commands that read or
 * write channel contents need the field key besides the database, so they obtain both together.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/fields.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "portal_sync/outbox.hpp"
#include "workflow/cron.hpp"
#include "workflow/db.hpp"
#include "workflow/engine.hpp"
#include "workflow/mail.hpp"
#include "workflow/notification.hpp"
#include "workflow/portable.hpp"
#include "workflow/steps.hpp"
#include "workflow/sync.hpp"

namespace holvex::commands {

namespace {

using workflow::NotificationChannel;

// The subject is fixed for every test message; the body is used only when the caller sends no
// message of its own.
constexpr const char* kTestSubject = "Test Notification";
constexpr const char* kTestBody = "Test notification from Holvex";

// What a channel command needs to read or write channels. The shared pointer keeps the database
// alive while the command runs, and the key is held by value.
struct Stores {
  std::shared_ptr<db::Database> db;
  crypto::FieldKey key;
};

// The database and the field key, or an error while either has only its stand-in.
Result<Stores> stores_of(bridge::CallContext& c) {
  auto db = c.service_ptr<db::Database>();
  auto secrets = c.service_ptr<crypto::SecretStore>();
  if (!db || !secrets) return fail(AppError::Internal("The database is not open"));
  return Stores{std::move(db), secrets->key};
}

AppError channel_not_found(const std::string& id) { return AppError::NotFound("Channel not found: {}", id); }

using workflow::Workflow;
using workflow::WorkflowEngine;

// For handlers that need the Database itself, either to pass it on or to do something after the
// lock is released. Those that need only a connection use with_db.
Result<std::shared_ptr<db::Database>> db_of(bridge::CallContext& c) {
  auto db = c.service_ptr<db::Database>();
  if (!db) return fail(AppError::Internal("The database is not open"));
  return db;
}

// The caller must lock the engine's mutex() before using it; this function does not.
Result<std::shared_ptr<WorkflowEngine>> engine_of(bridge::CallContext& c) {
  auto engine = c.service_ptr<WorkflowEngine>();
  if (!engine) return fail(AppError::Internal("The workflow engine is not running"));
  return engine;
}

// Borrowed pointer: callers hand it straight to enqueue_workflow_sync_event and must not delete
// it.
const portal_sync::PortalSyncEngine* sync_of(bridge::CallContext& c) {
  // Kept alive by the registry for the life of the App.
  return c.app().services().get<portal_sync::PortalSyncEngine>().get();
}

AppError workflow_not_found(std::string_view id) { return AppError::NotFound("Workflow not found: {}", id); }

// Runs `fn(conn)` under one hold of the Database lock.
template <class F>
Result<ojson> with_db(bridge::CallContext& c, F&& fn) {
  // An absent database is reported before `fn` is run; otherwise the answer is whatever `fn`
  // returns, error or value.
  HOLVEX_TRY(auto db, db_of(c));
  return db->with([&](db::Connection& conn) -> Result<ojson> { return fn(conn); });
}

// Adapts operations that yield no value: success becomes JSON null and an error passes through
// unchanged.
Result<ojson> null_on_success(Result<void> r) {
  if (!r) return fail(r.error());
  return ojson(nullptr);
}

// Loads the workflow, lets `change` edit it, stamps and saves it; answers the saved record.
template <class F>
Result<Workflow> change_workflow(db::Connection& conn, std::string_view id, F&& change) {
  // Call this inside a `with` hold, since load, edit and save must see the same record. If
  // `change` returns an error, the function leaves before the save, so edits it had already made
  // to the loaded copy are dropped and the stored workflow stays as it was.
  HOLVEX_TRY(auto found, workflow::load_workflow(conn, id));
  if (!found) return fail(workflow_not_found(id));
  HOLVEX_TRY_VOID(change(*found));
  // Stamped after `change`, so the time is set here for every caller and an edit cannot override
  // it.
  found->updated_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(workflow::save_workflow(conn, *found));
  return std::move(*found);
}

void register_definition_commands(bridge::Dispatcher& d) {
  d.set_handler("create_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    // One clock reading fills both time fields, so a new workflow shows the same moment for its
    // creation and its last update.
    const auto now = base::now_utc_rfc3339();
    Workflow w{base::uuid_v4(), c.get<std::string>("name"), c.opt<std::string>("description"),
               std::string(workflow::kStatusDraft), false, std::nullopt, now, now};
    HOLVEX_TRY_VOID(check_new_name("A workflow's name", w.name));
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY_VOID(db->with([&](db::Connection& conn) { return workflow::insert_workflow(conn, w); }));
    // Sent after the insert has succeeded and its lock is released, so no event announces a
    // workflow that was not stored.
    workflow::enqueue_workflow_sync_event(sync_of(c), "workflow.definition.created", w.id,
                                          workflow::workflow_created_payload(w));
    return workflow::workflow_to_json(w);
  });

  d.set_handler("get_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto w, workflow::load_workflow(conn, id));
      if (!w) return fail(workflow_not_found(id));
      return workflow::workflow_to_json(*w);
    });
  });

  d.set_handler("get_all_workflows", [](bridge::CallContext& c) -> Result<ojson> {
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto all, workflow::list_workflows(conn));
      return base::write_field_value(all);
    });
  });

  d.set_handler("update_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto name = c.opt<std::string>("name");
    HOLVEX_TRY_VOID(check_changed_name("A workflow's name", name));
    const auto description = c.opt<std::string>("description");
    const auto status = c.opt<std::string>("status");
    // The handler takes the Database directly instead of using with_db, because it needs the saved
    // record after the hold ends to build the event.
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto saved, db->with([&](db::Connection& conn) {
      return change_workflow(conn, id, [&](Workflow& w) -> Result<void> {
        // A field missing from the call keeps its stored value. A call with only a name changes
        // the name and the update time.
        if (name) w.name = *name;
        if (description) w.description = *description;
        if (status) {
          // The parse serves only as a check; the text itself is stored. An unknown status makes
          // the whole update fail, so a new name sent in the same call is not saved either.
          HOLVEX_TRY_VOID(workflow::parse_workflow_status(*status));
          w.status = *status;
        }
        return {};
      });
    }));
    // The event id and payload are built from the record as saved, including its new update time,
    // not from the call's arguments.
    workflow::enqueue_workflow_sync_event(sync_of(c), "workflow.definition.updated",
                                          workflow::workflow_updated_event_id(saved),
                                          workflow::workflow_updated_payload(saved));
    return workflow::workflow_to_json(saved);
  });

  d.set_handler("delete_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    return with_db(c, [&](db::Connection& conn) { return null_on_success(workflow::erase_workflow(conn, id)); });
  });

  d.set_handler("duplicate_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      // The source, its steps and the copy are handled under one hold, so the steps cannot change
      // between being read and being copied.
      HOLVEX_TRY(auto source, workflow::load_workflow(conn, id));
      if (!source) return fail(workflow_not_found(id));
      HOLVEX_TRY(auto steps, workflow::list_steps(conn, id));
      std::vector<workflow::WorkflowStepExport> copies;
      // Steps pass through the export form, which is what insert_workflow_with_steps takes.
      for (const auto& s : steps) copies.push_back(workflow::step_export_of(s));
      // The suffix is added without looking for an existing copy: "Intake" gives "Intake (Copy)",
      // and duplicating that gives "Intake (Copy) (Copy)". Only name, description and steps are
      // handed over; the source's schedule and auto-trigger flag are not.
      HOLVEX_TRY(auto copy,
                 workflow::insert_workflow_with_steps(conn, source->name + " (Copy)", source->description, copies));
      return workflow::workflow_to_json(copy);
    });
  });

  d.set_handler("get_workflow_steps", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      // The workflow itself is not looked up first, so this handler has no not-found answer of its
      // own for an unknown id.
      HOLVEX_TRY(auto steps, workflow::list_steps(conn, id));
      return base::write_field_value(steps);
    });
  });

  d.set_handler("update_workflow_step", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("stepId");
    const auto name = c.opt<std::string>("name");
    HOLVEX_TRY_VOID(check_changed_name("A step's name", name));
    const auto config = c.opt<std::string>("configJson");
    const auto on_failure = c.opt<std::string>("onFailure");
    const auto enabled = c.opt<bool>("enabled");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      // Loading and saving share one hold, so another update of the same step cannot slip in
      // between and be overwritten.
      HOLVEX_TRY(auto step, workflow::load_step(conn, id));
      if (!step) return fail(AppError::NotFound("Step not found: {}", id));
      if (name) step->name = *name;
      // The configuration is replaced as a whole; keys of the old text are not merged into the new
      // one.
      if (config) step->config_json = *config;
      if (on_failure) step->on_failure = *on_failure;
      if (enabled) step->enabled = *enabled;
      HOLVEX_TRY_VOID(workflow::save_step(conn, *step));
      return workflow::workflow_step_to_json(*step);
    });
  });

  d.set_handler("remove_workflow_step", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("stepId");
    return with_db(c, [&](db::Connection& conn) { return null_on_success(workflow::erase_step(conn, id)); });
  });

  d.set_handler("reorder_workflow_steps", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    const auto ids = c.get<std::vector<std::string>>("stepIds");
    // The ids are passed on in the order the caller gave them; that sequence is the new order.
    return with_db(c, [&](db::Connection& conn) { return null_on_success(workflow::save_step_order(conn, id, ids)); });
  });

  d.set_handler("get_workflow_executions", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto runs, workflow::list_executions(conn, id));
      return base::write_field_value(runs);
    });
  });

  d.set_handler("get_workflow_execution", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("executionId");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto run, workflow::load_execution(conn, id));
      // A single run that does not exist is an error, unlike the list handlers, which pass on the
      // rows they get.
      if (!run) return fail(AppError::NotFound("Execution not found: {}", id));
      return workflow::workflow_execution_to_json(*run);
    });
  });

  d.set_handler("get_step_executions", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("executionId");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto rows, workflow::list_step_executions(conn, id));
      return base::write_field_value(rows);
    });
  });

  d.set_handler("add_workflow_step", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    const auto type = c.get<std::string>("stepType");
    const auto name = c.get<std::string>("name");
    HOLVEX_TRY_VOID(check_new_name("A step's name", name));
    const auto config = c.opt<std::string>("configJson");
    // The position is optional and is passed on as given, so an absent one is left for
    // workflow::add_workflow_step to settle.
    const auto order = c.opt<std::int32_t>("sortOrder");
    HOLVEX_TRY(auto db, db_of(c));
    // This function takes the Database and not a connection, so it is called without a hold of the
    // lock here.
    HOLVEX_TRY(auto step, workflow::add_workflow_step(*db, id, type, name, config, order));
    return workflow::workflow_step_to_json(step);
  });
}

void register_run_commands(bridge::Dispatcher& d) {
  d.set_handler("start_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    const auto context = c.opt<std::string>("triggerContext");
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto engine, engine_of(c));
    // Looked up first so that an unknown id is answered with not-found before the engine is
    // involved. The database hold ends with this statement, before the engine's mutex is taken.
    HOLVEX_TRY(auto found, db->with([&](db::Connection& conn) { return workflow::load_workflow(conn, id); }));
    if (!found) return fail(workflow_not_found(id));
    // Held until the handler returns, so other commands that take this mutex wait until the run
    // has been started and its event enqueued.
    std::lock_guard lock(engine->mutex());
    // The run is recorded with the manual trigger, and the optional context goes along unchanged.
    HOLVEX_TRY(auto run, engine->start_workflow_execution(id, workflow::kTriggerManual, context));
    workflow::enqueue_workflow_sync_event(sync_of(c), "workflow.execution.started", run.id,
                                          workflow::execution_started_payload(run));
    return workflow::workflow_execution_to_json(run);
  });

  // Pause, resume and cancel differ only in the engine method they call, so one lambda registers
  // all three. The inner handler captures `op` by value because it outlives this function; `d` is
  // captured by reference and is used only while registering.
  auto flag_command = [&d](const char* name, Result<void> (WorkflowEngine::*op)(std::string_view)) {
    d.set_handler(name, [op](bridge::CallContext& c) -> Result<ojson> {
      const auto id = c.get<std::string>("executionId");
      HOLVEX_TRY(auto engine, engine_of(c));
      std::lock_guard lock(engine->mutex());
      // Calls the chosen member function on the engine, under the mutex taken above.
      return null_on_success(((*engine).*op)(id));
    });
  };
  flag_command("pause_workflow_execution", &WorkflowEngine::pause_execution);
  flag_command("resume_workflow_execution", &WorkflowEngine::resume_execution);
  flag_command("cancel_workflow_execution", &WorkflowEngine::cancel_execution);

  d.set_handler("set_workflow_auto_trigger", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    const auto enabled = c.get<bool>("enabled");
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      // Goes through change_workflow, so the update time moves as well, even when the flag already
      // had the requested value. No sync event is enqueued here.
      HOLVEX_TRY_VOID(change_workflow(conn, id, [&](Workflow& w) -> Result<void> {
        w.auto_trigger = enabled;
        return {};
      }));
      return ojson(nullptr);
    });
  });

  d.set_handler("set_workflow_schedule", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("workflowId");
    const auto expression = c.opt<std::string>("cronExpression");
    // Only a given expression is checked. An absent one is valid and means that the schedule is to
    // be removed.
    if (expression) {
      // The expression is judged against the current time, cut to whole seconds. The parsed
      // schedule is discarded, and a rejected expression ends the call before the database is
      // touched.
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      if (auto parsed = workflow::CronSchedule::parse_firing(*expression, now); !parsed)
        return fail(AppError::Workflow("Invalid cron expression: {}", parsed.error().detail()));
    }
    return with_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY_VOID(change_workflow(conn, id, [&](Workflow& w) -> Result<void> {
        // Assigns the optional itself, so calling without an expression clears a stored schedule
        // instead of keeping it. This differs from update_workflow, where an absent field means no
        // change.
        w.cron_schedule = expression;
        return {};
      }));
      return ojson(nullptr);
    });
  });
}

void register_portable_commands(bridge::Dispatcher& d) {
  // The templates are built in, so this works without an open database.
  d.set_handler("get_workflow_templates", [](bridge::CallContext&) -> Result<ojson> {
    return base::write_field_value(workflow::builtin_workflow_templates());
  });

  d.set_handler("create_workflow_from_template", [](bridge::CallContext& c) -> Result<ojson> {
    const auto name = c.get<std::string>("templateName");
    HOLVEX_TRY(auto db, db_of(c));
    // The template is chosen by name, and the answer is the workflow created from it, in the same
    // form as create_workflow gives.
    HOLVEX_TRY(auto w, workflow::create_workflow_from_template(*db, name));
    return workflow::workflow_to_json(w);
  });

  d.set_handler("export_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto text, workflow::export_workflow(*db, id));
    return ojson(text);
  });

  d.set_handler("import_workflow", [](bridge::CallContext& c) -> Result<ojson> {
    // The workflow arrives as text in one string argument; reading and checking it is left to
    // workflow::import_workflow.
    const auto text = c.get<std::string>("json");
    HOLVEX_TRY(auto db, db_of(c));
    HOLVEX_TRY(auto w, workflow::import_workflow(*db, text));
    return workflow::workflow_to_json(w);
  });
}

}  // namespace

// The one entry point for this group: it runs the three helpers above and then adds the channel
// commands itself.
void register_workflow_commands(bridge::Dispatcher& d) {
  register_definition_commands(d);
  register_run_commands(d);
  register_portable_commands(d);

  d.set_handler("create_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    NotificationChannel channel{base::uuid_v4(),
                                c.get<std::string>("name"),
                                c.get<std::string>("channelType"),
                                c.get<std::string>("configJson"),
                                true,
                                base::now_utc_rfc3339()};
    HOLVEX_TRY_VOID(check_new_name("A channel's name", channel.name));
    // An address SMTP cannot carry is refused here, not at the first message.
    if (channel.channel_type == workflow::kChannelEmail) HOLVEX_TRY_VOID(workflow::check_mail_addresses(channel.config_json));
    HOLVEX_TRY(auto s, stores_of(c));
    // The key goes along with the channel on every insert, load, save and list, so all of them
    // must use the same one.
    HOLVEX_TRY_VOID(s.db->with([&](db::Connection& conn) { return workflow::insert_channel(conn, s.key, channel); }));
    return workflow::notification_channel_to_json(channel);
  });

  d.set_handler("update_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto name = c.opt<std::string>("name");
    HOLVEX_TRY_VOID(check_changed_name("A channel's name", name));
    const auto config = c.opt<std::string>("configJson");
    const auto enabled = c.opt<bool>("enabled");
    HOLVEX_TRY(auto s, stores_of(c));
    // One hold from the read to the write, so a concurrent update is not lost in between.
    return s.db->with([&](db::Connection& conn) -> Result<ojson> {
      // The stored channel is the base for the edit: fields missing from the call keep their
      // values, and the channel's type cannot be changed here.
      HOLVEX_TRY(auto found, workflow::load_channel(conn, s.key, id));
      if (!found) return fail(channel_not_found(id));
      if (name) found->name = *name;
      if (config) found->config_json = *config;
      if (enabled) found->enabled = *enabled;
      // The addresses are checked only when a new configuration is sent, so renaming or disabling
      // an email channel does not depend on its stored ones. A failed check returns before the
      // save and leaves the channel unchanged.
      if (config && found->channel_type == workflow::kChannelEmail)
        HOLVEX_TRY_VOID(workflow::check_mail_addresses(found->config_json));
      HOLVEX_TRY_VOID(workflow::save_channel(conn, s.key, *found));
      return workflow::notification_channel_to_json(*found);
    });
  });

  d.set_handler("delete_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    // Deleting needs the id alone, so this takes only the database and works without the field
    // key.
    auto db = c.service_ptr<db::Database>();
    if (!db) return fail(AppError::Internal("The database is not open"));
    HOLVEX_TRY_VOID(db->with([&](db::Connection& conn) { return workflow::erase_channel(conn, id); }));
    return ojson(nullptr);
  });

  d.set_handler("get_notification_channels", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto channels, s.db->with([&](db::Connection& conn) { return workflow::list_channels(conn, s.key); }));
    return base::write_field_value(channels);
  });

  d.set_handler("test_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto message = c.opt<std::string>("message");
    HOLVEX_TRY(auto s, stores_of(c));
    // The lock is released before the send, which may take as long as the network needs.
    HOLVEX_TRY(auto found, s.db->with([&](db::Connection& conn) { return workflow::load_channel(conn, s.key, id); }));
    if (!found) return fail(channel_not_found(id));
    // The sender skips a disabled channel silently (right for a workflow step); a test the
    // user asked for must not read as sent.
    if (!found->enabled) return fail(AppError::Workflow("Notification channel '{}' is disabled", found->name));
    // The message is sent through the same function whatever the channel's type, and a failed send
    // is returned to the caller as the result of the test.
    HOLVEX_TRY_VOID(workflow::send_notification(*found, kTestSubject, message.value_or(kTestBody)));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
