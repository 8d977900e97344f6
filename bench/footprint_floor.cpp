// The floor under the agent's resident memory: a program that links the same shared libraries
// as ostrel-agent (and is linked the same way), does nothing, and waits to be measured until
// SIGTERM. With "curl" it first initialises libcurl as the agent's HTTP client does, which also
// initialises OpenSSL: what every agent pays before its own code runs.
//
// Usage: footprint_floor [curl]
#include <curl/curl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "curl") == 0) curl_global_init(CURL_GLOBAL_DEFAULT);
  ::pause();
  return 0;
}
