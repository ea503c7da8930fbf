# Embedded assets, page templates and page handlers (included from
# CMakeLists.txt of this folder).

add_library(velmoria_assets assets.cc)
target_link_libraries(velmoria_assets PUBLIC velmoria_base velmoria_bindata ZLIB::ZLIB)

add_library(velmoria_pages pages.cc param_form.cc dashboard_pages.cc result_text.cc template.cc)
target_link_libraries(velmoria_pages PUBLIC velmoria_assets velmoria_json velmoria_eval velmoria_rest)

velmoria_test(web_assets_test SOURCES assets_test.cc LIBS velmoria_assets LABELS web)
target_compile_definitions(web_assets_test PRIVATE VELMORIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
velmoria_test(web_pages_test SOURCES result_text_test.cc pages_test.cc template_test.cc param_form_test.cc
  LIBS velmoria_pages LABELS web)

# The page handlers' small helpers: asset content types, redirect queries,
# the cross-site tests of form posts and of query-running reads, the
# headers every answer carries.
add_library(velmoria_web_misc cross_site.cc mime.cc redirect_query.cc security_headers.cc)
target_link_libraries(velmoria_web_misc PUBLIC velmoria_rest)
velmoria_test(web_misc_test
  SOURCES cross_site_test.cc mime_test.cc redirect_query_test.cc security_headers_test.cc
  LIBS velmoria_web_misc LABELS web)

# The page handlers and the route table.
add_library(velmoria_handlers handlers.cc history_handlers.cc report_view.cc routes.cc route_guard.cc
  sign_in_door.cc csv.cc csv_export.cc export_gate.cc health.cc metrics_handler.cc report_json.cc
  dashboard_handlers.cc dashboard_lookup.cc dashboard_show.cc schema_json.cc)
target_link_libraries(velmoria_handlers
  PUBLIC velmoria_pages velmoria_web_misc velmoria_web_server velmoria_eval velmoria_logger
         velmoria_metrics velmoria_auth velmoria_rest_json velmoria_dashboard velmoria_schema)

# The handlers on a real store file (failures included, through a failing
# file layer) and the test PostgreSQL.
velmoria_test(web_handlers_test SOURCES handlers_test.cc
  LIBS velmoria_handlers velmoria_store_testing velmoria_pg_testing velmoria_base_testing
  LABELS web postgres)

# The browser libraries served with --vendor-assets (their files are fetched
# by npm at build time, see bindata/CMakeLists.txt).
add_library(velmoria_vendor_assets vendor_assets.cc)
target_link_libraries(velmoria_vendor_assets PUBLIC velmoria_pages velmoria_vendor_files)
velmoria_test(web_vendor_assets_test SOURCES vendor_assets_test.cc
  LIBS velmoria_vendor_assets velmoria_web_misc LABELS web)
target_compile_definitions(web_vendor_assets_test PRIVATE
  VELMORIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VELMORIA_VENDOR_MODULES_DIR="$<TARGET_PROPERTY:velmoria_vendor_files,VENDOR_MODULES_DIR>")

# The sign-in front door on a real server: hashes off the I/O thread.
velmoria_test(web_sign_in_door_test SOURCES sign_in_door_test.cc
  LIBS velmoria_handlers velmoria_web_test_client ${VELMORIA_LIBCRYPT} LABELS web auth)

# CSV text and the download's file name.
velmoria_test(web_csv_test SOURCES csv_test.cc export_gate_test.cc LIBS velmoria_handlers LABELS web)
# The JSON form of an evaluated report.
velmoria_test(web_report_json_test SOURCES report_json_test.cc LIBS velmoria_handlers LABELS web)

# The health check's PostgreSQL ping against a silent and an absent server.
velmoria_test(web_health_test SOURCES health_test.cc LIBS velmoria_handlers velmoria_pg_testing LABELS web)
velmoria_test(web_metrics_handler_test SOURCES metrics_handler_test.cc LIBS velmoria_handlers LABELS web)

# Rendering a dashboard page of three 128-row table tiles beside one report
# page (the rendering part of bench/dashboard.sh).
if(VELMORIA_BENCH)
  add_executable(web_dashboard_pages_bench dashboard_pages_bench.cc)
  target_link_libraries(web_dashboard_pages_bench PRIVATE velmoria_pages benchmark::benchmark)
endif()
