// Start-up, run and exit of the desktop program.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "main/app_context.hpp"
#include "main/frontend_files.hpp"
#include "main/pour_service.hpp"
#include "main/purge.hpp"
#include "main/setup.hpp"
#include "shell/app.hpp"
#include "shell/fatal.hpp"
#include "shell/gtk_dialogs.hpp"

namespace {

struct ConfigJob {
  host::FrontEndFiles files;
  shell::Config config;
};

void* make_config(void* data) {
  pthread_setname_np(pthread_self(), "tw-make-config");
  auto* job = static_cast<ConfigJob*>(data);
  job->config = host::app_context(job->files);
  return nullptr;
}

// app_context runs on a thread of its own (8 MiB of stack), joined before the
// application is built; only the file table goes in and the value comes out.
shell::Config configure(host::FrontEndFiles files) {
  constexpr std::size_t kStackBytes = 8388608;
  ConfigJob job{files, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &make_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell::fatal("unable to create thread with 8MiB stack: ", std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

}  // namespace

int main() {
  host::purge_temp_downloads();

  shell::AppBuilder builder;
  builder.service(shell::dialog_service(shell::make_gtk_dialog_service()))
      .service(shell::opener_service())
      .command_handler([](shell::Command& command) { return host::invoke_handler(command); })
      .setup(host::setup);

  shell::Config config = configure(host::FrontEndFiles::site());

  shell::AppBuilder::Built built = std::move(builder).build(std::move(config));
  if (!built.app) shell::fatal("실행 오류: ", built.error);

  // Nothing of ours runs at exit: the process ends with the loop's status.
  std::exit(built.app->run());
}
