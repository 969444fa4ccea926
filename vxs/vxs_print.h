#pragma once
// One message line at a time: worker threads print from many threads at once.

#include <iostream>
#include <string>

void vxsPrintLine(const std::string& line, std::ostream& out = std::cout);
