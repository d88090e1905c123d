// kav-learning-center: how-to documents for people and agents.
#include "learning_center/service.hpp"

int main(int argc, char** argv) {
  return kav::http::run_service_main(kav::learning_center::service_config(), kav::learning_center::routes(), argc,
                                     argv);
}
