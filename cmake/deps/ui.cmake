# The road of one offload through the real window, with a fixture card volume.
holvex_window_test(e2e_road TIMEOUT 180)
# What an offload must say beyond "done": an interrupted one, no read-back, a damaged history.
holvex_window_test(e2e_road_warnings TIMEOUT 240 HARNESS)
# A card of many small frames beside large clips through the real window: batches, order, read-back.
holvex_window_test(e2e_offload_batches TIMEOUT 300)
# The player through the real window: thumbnail, picture, timecode and waveform of a clip.
holvex_window_test(e2e_player TIMEOUT 180)
# Thumbnails through the real window: two clips of one name on a card, each its own picture.
holvex_window_test(e2e_thumbnails TIMEOUT 180)
# The clip browser through the real window: stars, tags, a batch rename and a multicam group.
holvex_window_test(e2e_catalogue TIMEOUT 180)
# QC through the real window: a clip with black gaps checked with the standard profile.
holvex_window_test(e2e_qc TIMEOUT 180)
# Notification channels through the real window, with a loopback HTTP server.
holvex_window_test(e2e_channels TIMEOUT 180)
# Workflows through the real window: steps set up through their forms (a notification to a
# channel picked by name), run; schedules said in words and refused with their reason.
holvex_window_test(e2e_workflows TIMEOUT 180)
# A QC step set up by picking its card, clip and profile by name, then run.
holvex_window_test(e2e_workflows_clips TIMEOUT 240)
# The three built-in templates run over a card with a damaged copy and a clip that fails QC,
# with a loopback webhook and a real moto_server.
holvex_window_test(e2e_workflows_templates TIMEOUT 480)
# The Cloud screen through the real window, with a real moto_server.
holvex_window_test(e2e_cloud TIMEOUT 240)
# Bucket watches and the offline notice through the real window, with a real moto_server.
holvex_window_test(e2e_watches TIMEOUT 240)
# Reports through the real window: an offload's session, a PDF report, branding and templates.
holvex_window_test(e2e_reports TIMEOUT 240)
# The schema editor and the clip browser's fields: template, export and import, a check.
holvex_window_test(e2e_schemas TIMEOUT 180)
# Portal sync through the real window (enterprise mode), with the loopback portal.
holvex_window_test(e2e_portal TIMEOUT 180)
# The feedback dialog from a screen's header, its ticket at the loopback portal.
holvex_window_test(e2e_feedback TIMEOUT 180)
# Processing through the real window: a proxy of a card's clip, a logo, dailies after an offload.
holvex_window_test(e2e_processing TIMEOUT 300)
# Delivery through the real window (enterprise mode): an LTO hand-off on the stand-in command,
# and a BXF dispatch that a loopback receiver refuses.
holvex_window_test(e2e_deliver TIMEOUT 240 HARNESS)
# The plug-ins screen through the real window: a signed test plug-in, Reload, the folder
# watcher's notice and an empty update list from a loopback HTTPS marketplace, an update
# installed from the list, then one installed beside a hand copy of the plug-in; then a card only the plug-in knows on the Cards
# screen.
holvex_window_test(e2e_plugins TIMEOUT 180
  ARGS --plugin $<TARGET_FILE:holvex_test_plugin_barcam> --second-plugin $<TARGET_FILE:holvex_test_plugin_r3d>
    --plugin-v2 $<TARGET_FILE:holvex_test_plugin_barcam_v2>)

# Editorial export through the real window: two clips of a fixture card as an EDL.
holvex_window_test(e2e_export TIMEOUT 420)
# Picture, a sound-only recording and a subclip exported together from the Export screen.
holvex_window_test(e2e_export_sound TIMEOUT 300)
# A FIFO named as a LUT on the Processing screen: refused at once, the window usable.
holvex_window_test(e2e_hostile_lut TIMEOUT 180)
# The Integrations and Deliver screens while a long LTO hand-off runs, then its cancel.
holvex_window_test(e2e_long_handoff TIMEOUT 240 HARNESS)
# A volume whose file system stops answering: the Home screen lists it as not answering, and
# the Cards screen offers it as no card.
holvex_window_test(e2e_unanswered_drive TIMEOUT 180 ARGS --stalled-fs $<TARGET_FILE:holvex-stalled-fs>)
holvex_window_test(e2e_two_cards TIMEOUT 240 ARGS --stalled-fs $<TARGET_FILE:holvex-stalled-fs>)
# A destination's disk unmounted midway through an offload: the failure is told, not "done".
holvex_window_test(e2e_lost_destination TIMEOUT 240 ARGS --stalled-fs $<TARGET_FILE:holvex-stalled-fs>)
# The page process killed under the window: the window loads the page again by itself.
holvex_window_test(e2e_page_crash TIMEOUT 180)
# A damaged ASC MHL history passed over: the Offload screen and eject say so.
holvex_window_test(e2e_passed_over TIMEOUT 240)
# FIFOs and a link at the names of our own temporary files: the offload still completes and says so.
holvex_window_test(e2e_hostile_names TIMEOUT 240)

# Every screen of the menu in both modes, reached through the interface picker, in English,
# German and Japanese at two window sizes, on a small day's data folder: each waits for its own
# content, shows no raw stored time or JSON text, no cut or overlapping control, no text outside
# the language's catalogue but user data, no missing-glyph boxes, and is screenshotted.
holvex_window_test(e2e_tour TIMEOUT 1500)
# A workflow of every step kind, and one of each template, made through the forms, runs.
holvex_window_test(e2e_step_kinds TIMEOUT 600 HARNESS)
# The DIT's tools: a card locked and unlocked, jobs at once, the session search and hash lists.
holvex_window_test(e2e_dit_tools TIMEOUT 240)
