# Helpers of the Pester tests of the product's scripts; dot-sourced in each
# test file's BeforeAll, so that the scripts run in the test's own session
# state, where Pester's mocks are.
#
# The environment comes from tests/powershell/run.sh: VELK_PS_CATALOGUE (the
# catalogue, velk-powershell-scripts list), VELK_PS_TOOL (that program) and
# VELK_PS_WORK (a folder of this run).
# No strict mode here: it would hold for the scripts too, which Windows runs without.

# The real New-Object, for the mocks that make every object they do not
# stand in for (a module-qualified name would reach the mock again).
$script:VelkNewObject = Get-Command -Name New-Object -CommandType Cmdlet

$script:VelkCatalogue = @(Get-Content -LiteralPath $env:VELK_PS_CATALOGUE -Raw | ConvertFrom-Json | ForEach-Object { $_ })

# One catalogued script by name.
function Get-VelkScript([Parameter(Mandatory)][string]$Name) {
  $found = @($script:VelkCatalogue | Where-Object { $_.name -eq $Name })
  if ($found.Count -ne 1) { throw "the catalogue has no script $Name" }
  return $found[0]
}

# The script block PowerShell would run for a catalogued script: the text of
# its -EncodedCommand argument (the runner's envelope, its sample arguments
# substituted), decoded as powershell.exe decodes it.
function Get-VelkScriptBlock([Parameter(Mandatory)][string]$Name, [hashtable]$Arguments) {
  $s = Get-VelkScript $Name
  if ($s.form -ne 'runner') { return [scriptblock]::Create($s.sent) }
  $text = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($s.encoded))
  if ($Arguments) {
    # Other values for the script's arguments, quoted as the runner quotes them.
    foreach ($a in $s.args) {
      if (-not $Arguments.ContainsKey($a.name)) { continue }
      $quoted = "'" + ([string]$Arguments[$a.name] -replace "['\u2018-\u201B]", '$0$0') + "'"
      $old = "`$$($a.name) = '" + ($a.value -replace "['\u2018-\u201B]", '$0$0') + "'; "
      $text = $text.Replace($old, "`$$($a.name) = $quoted; ")
    }
  }
  return [scriptblock]::Create($text)
}

# A Windows command that PowerShell on this machine does not have, as a
# function with the parameters the product's scripts pass, so that Pester can
# mock it (a mock needs the command to exist). The first name is positional;
# "switch:Name" is a switch, "pipe:Name" takes the pipeline's objects.
function New-WindowsStub([Parameter(Mandatory)][string]$Name, [string[]]$Parameters = @(), [switch]$Program) {
  $params = @()
  for ($i = 0; $i -lt $Parameters.Count; $i++) {
    $attr = if ($i -eq 0) { '[Parameter(Position = 0)]' } else { '' }
    $p = $Parameters[$i]
    if ($p.StartsWith('switch:')) { $attr += '[switch]'; $p = $p.Substring(7) }
    if ($p.StartsWith('pipe:')) { $attr = '[Parameter(ValueFromPipeline = $true)]'; $p = $p.Substring(5) }
    $params += "$attr`$$p"
  }
  if ($Program) {
    $body = "function global:$Name { throw 'the Windows program $Name is not mocked' }"
  } else {
    $body = "function global:$Name { [CmdletBinding()] param($($params -join ', ')) throw 'the Windows command $Name is not mocked' }"
  }
  . ([scriptblock]::Create($body))
}

# Runs a script block as PowerShell would and returns what it printed (the
# envelope's one line of compact JSON).
function Invoke-VelkScriptBlock([Parameter(Mandatory)][scriptblock]$Block) {
  $out = @(& $Block)
  return ($out | ForEach-Object { [string]$_ }) -join "`n"
}

# One command's Windows worker (velk-powershell-scripts answer), each named
# script answered with the text given for it (what the script printed under
# its mocks), through the runner's real output reading: the command's answer.
# Scripts given no answer fail as on a machine without PowerShell.
# An answer is the printed text, or a list of @{ argContains; stdout } for a
# script run with several arguments. -Programs: the program rules of the
# scripted runs (program, args, stdout, code), for the programs the command
# starts itself.
function Invoke-VelkCommand {
  param([Parameter(Mandatory)][string]$Command, [string]$Arguments = '{}', [Parameter(Mandatory)][hashtable]$Answers,
    [object[]]$Programs = @())
  $rules = @()
  foreach ($name in $Answers.Keys) {
    $text = (Get-VelkScript $name).text
    foreach ($a in @($Answers[$name])) {
      if ($a -is [hashtable]) {
        $rules += [pscustomobject]@{ contains = $text; argContains = [string]$a.argContains; stdout = [string]$a.stdout }
      } else {
        $rules += [pscustomobject]@{ contains = $text; stdout = [string]$a }
      }
    }
  }
  $dir = [IO.Path]::Combine($env:VELK_PS_WORK, [Guid]::NewGuid().ToString('N'))
  [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($dir, 'home')); [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($dir, 'local'))
  $runs = [IO.Path]::Combine($dir, 'runs.json')
  $errors = [IO.Path]::Combine($dir, 'stderr.txt')
  # .NET's own calls: a test may mock the cmdlets.
  [IO.File]::WriteAllText($runs, (ConvertTo-Json -InputObject @{ powershell = $rules; programs = @($Programs) } -Depth 5 -Compress))
  $saved = @{}
  $env_values = @{ HOME = [IO.Path]::Combine($dir, 'home'); LOCALAPPDATA = [IO.Path]::Combine($dir, 'local') }
  foreach ($k in $env_values.Keys) { $saved[$k] = [Environment]::GetEnvironmentVariable($k); [Environment]::SetEnvironmentVariable($k, $env_values[$k]) }
  try {
    $line = & $env:VELK_PS_TOOL answer $runs $Command $Arguments 2>$errors
    $status = $LASTEXITCODE
  } finally {
    foreach ($k in $saved.Keys) { [Environment]::SetEnvironmentVariable($k, $saved[$k]) }
  }
  if ($status -ne 0) { throw "$Command failed ($status): $([IO.File]::ReadAllText($errors))" }
  return ($line | ConvertFrom-Json -NoEnumerate -DateKind String)
}

# New-Object with the -ComObject parameter of Windows (which PowerShell here
# lacks), so that a COM object can be mocked; other objects are made as usual.
function New-ComObjectStub {
  function global:New-Object {
    [CmdletBinding(DefaultParameterSetName = 'Net')]
    param([Parameter(ParameterSetName = 'Net', Position = 0)][string]$TypeName,
      [Parameter(ParameterSetName = 'Net', Position = 1)][object[]]$ArgumentList,
      [Parameter(ParameterSetName = 'Com')][string]$ComObject, [hashtable]$Property)
    if ($ComObject) { throw "the COM object $ComObject is not mocked" }
    $made = @{ TypeName = $TypeName }
    if ($PSBoundParameters.ContainsKey('ArgumentList')) { $made.ArgumentList = $ArgumentList }
    if ($Property) { $made.Property = $Property }
    & $script:VelkNewObject @made
  }
}
