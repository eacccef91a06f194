# The generator that turns the front-end folder into the program's file table
# (see src/main/embedded.cmake, which runs it).
add_executable(embed_site ${CMAKE_CURRENT_SOURCE_DIR}/embed_site.cpp)
target_include_directories(embed_site PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(embed_site PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
