lumaq_fuzz(http_request SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/http_request.cpp DEPS lumaq_http)
