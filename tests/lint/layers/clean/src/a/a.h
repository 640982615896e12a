/*
 * Declares A only, for files in other folders to include.
 */
#pragma once
int A();
