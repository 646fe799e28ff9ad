// Reads a Dockerfile with dockerfile-ast and prints what it understood as
// JSON: the stages, and each instruction with its keyword, its flags, its
// plain arguments and, for exec-form instructions, the JSON strings.
'use strict';
const fs = require('fs');
const { DockerfileParser } = require('dockerfile-ast');

const text = fs.readFileSync(process.argv[2], 'utf8');
const dockerfile = DockerfileParser.parse(text);

const stages = dockerfile.getFROMs().map((from) => ({
  image: from.getImage(),
  stage: from.getBuildStage(),
}));

const instructions = dockerfile.getInstructions().map((ins) => {
  const out = {
    keyword: ins.getKeyword(),
    line: ins.getRange().start.line,
    args: ins.getArguments().map((a) => a.getValue()),
  };
  if (typeof ins.getFlags === 'function') {
    out.flags = ins.getFlags().map((f) => `${f.getName()}=${f.getValue()}`);
  }
  if (typeof ins.getJSONStrings === 'function') {
    const strings = ins.getJSONStrings();
    out.json = strings.length > 0 ? strings.map((s) => s.getJSONValue()) : null;
  }
  return out;
});

const comments = dockerfile.getComments().length;
process.stdout.write(JSON.stringify({ stages, instructions, comments }) + '\n');
