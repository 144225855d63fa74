#!/bin/sh
echo hello from a tool
