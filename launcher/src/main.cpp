#include "startup.hpp"

int main() {
    return quillora::entry();
}
