# Embedded assets, page templates and page handlers (included from
# CMakeLists.txt of this folder).

add_library(velmoria_assets assets.cc)
target_link_libraries(velmoria_assets PUBLIC velmoria_base velmoria_bindata ZLIB::ZLIB)

add_library(velmoria_pages pages.cc result_text.cc template.cc)
target_link_libraries(velmoria_pages PUBLIC velmoria_assets velmoria_json velmoria_eval)

velmoria_test(web_assets_test SOURCES assets_test.cc LIBS velmoria_assets LABELS web)
target_compile_definitions(web_assets_test PRIVATE VELMORIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
velmoria_test(web_pages_test SOURCES result_text_test.cc pages_test.cc template_test.cc LIBS velmoria_pages LABELS web)

add_library(velmoria_web_misc misc.cc)
target_link_libraries(velmoria_web_misc PUBLIC velmoria_rest)
velmoria_test(web_misc_test SOURCES misc_test.cc LIBS velmoria_web_misc LABELS web)

# The page handlers and the route table.
add_library(velmoria_handlers handlers.cc report_view.cc routes.cc
  csv.cc csv_export.cc health.cc metrics_handler.cc)
target_link_libraries(velmoria_handlers
  PUBLIC velmoria_pages velmoria_web_misc velmoria_web_server velmoria_eval velmoria_logger
         velmoria_metrics)

# CSV text and the download's file name.
velmoria_test(web_csv_test SOURCES csv_test.cc LIBS velmoria_handlers LABELS web)

# The health check's PostgreSQL ping against a silent and an absent server.
velmoria_test(web_health_test SOURCES health_test.cc LIBS velmoria_handlers LABELS web)
velmoria_test(web_metrics_handler_test SOURCES metrics_handler_test.cc LIBS velmoria_handlers LABELS web)
