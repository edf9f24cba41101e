/*
 * Turns the command line into start options and returns entry's status.
 */
#include "startup.hpp"

int main(int argc, char** argv) {
    return quillora::entry(quillora::start_options(argc, argv));
}
