/*
 * Declares A, the function that b.cpp calls and adds one to.
 */
#pragma once
int A();
