#include "platform/Error.hpp"

#include <cerrno>
#include <cstring>

namespace tandrel {

bool isPosixErrorNumber(int number) {
    // Linux errno values run from 1 to EHWPOISON (133) with a few unassigned gaps.
    if (number < 1 || number > EHWPOISON) return false;
    return number != 41 && number != 58;
}

Error posixError(int number) {
    if (!isPosixErrorNumber(number)) number = EIO;
    return Error(kPosixErrorDomain, number, std::strerror(number));
}

}  // namespace tandrel
