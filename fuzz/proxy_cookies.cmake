lumaq_fuzz(proxy_cookies SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/proxy_cookies.cpp DEPS lumaq_front)
