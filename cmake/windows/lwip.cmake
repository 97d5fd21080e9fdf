# lwIP for the Windows target: Debian's patched core sources from the prefix with our Win32 port.
# The Linux build links Debian's liblwip instead; both are reached as PkgConfig::LWIP.
# The core, IPv4 and IPv6 (lwIP's Filelists.cmake also sets up its documentation, so it is not used).
set(LWIP_DIR ${LUMAQ_MINGW_PREFIX}/src/lwip)
file(GLOB lumaq_lwip_core ${LWIP_DIR}/src/core/*.c ${LWIP_DIR}/src/core/ipv4/*.c ${LWIP_DIR}/src/core/ipv6/*.c)
set(lumaq_lwip_port ${PROJECT_SOURCE_DIR}/third_party/lwip-port-win32)
add_library(lumaq_lwip STATIC
  ${lumaq_lwip_core}
  ${LWIP_DIR}/src/api/tcpip.c ${LWIP_DIR}/src/api/err.c ${LWIP_DIR}/src/netif/ethernet.c
  ${lumaq_lwip_port}/sys_arch.c)
target_include_directories(lumaq_lwip SYSTEM PUBLIC ${lumaq_lwip_port}/include ${LWIP_DIR}/src/include)
# Our port is held to our warnings; lwIP's own sources are compiled as their authors ship them.
set_source_files_properties(${lumaq_lwip_port}/sys_arch.c PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror")
# Its checksum routine is ours (src/netstack).
target_link_libraries(lumaq_lwip PUBLIC lumaq_netstack_checksum)
add_library(PkgConfig::LWIP ALIAS lumaq_lwip)
